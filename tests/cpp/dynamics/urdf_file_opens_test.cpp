// How loading a robot opens its URDF file: once, without waiting (so that a
// named pipe swapped in after the check of the path's kind cannot block it),
// the file being parsed from the text then read; and a path that is no
// regular file not at all.
//
// The C library's open calls are defined in this executable, so the dynamics
// library's calls and those of the URDF parser beneath it (directly or
// through the C++ streams) resolve to them first; each counts the opens of
// the watched path, and those that would wait for a named pipe's writer,
// and hands the call on to the next definition.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_robots.hpp"
#include "vantrel/util/dynamics_model.hpp"

namespace {

std::string watched_path;
int watched_opens = 0;
int watched_waiting_opens = 0;

void Note(const char* path, bool waits) {
  if (path != nullptr && !watched_path.empty() && watched_path == path) {
    ++watched_opens;
    watched_waiting_opens += waits ? 1 : 0;
  }
}

bool Waits(int flags) { return (flags & O_NONBLOCK) == 0; }

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  Note(path, Waits(flags));
  return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  Note(path, Waits(flags));
  return Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  Note(path, Waits(flags));
  return Next<int (*)(int, const char*, int, ...)>("openat")(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  Note(path, Waits(flags));
  return Next<int (*)(int, const char*, int, ...)>("openat64")(directory, path, flags, mode);
}

// A stream's open always waits.
FILE* fopen(const char* path, const char* mode) {
  Note(path, true);
  return Next<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  Note(path, true);
  return Next<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

}  // extern "C"

namespace vantrel::util {
namespace {

class UrdfFileOpens : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("vantrel_urdf_opens_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    watched_path.clear();
    std::filesystem::remove_all(directory_);
  }

  // Counts the opens of `path` while a robot is loaded from it, and those
  // among them that would wait.
  void CountOpensWhileLoading(const std::filesystem::path& path) {
    watched_path = path.string();
    watched_opens = 0;
    watched_waiting_opens = 0;
    try {
      DynamicsModel model(path.string(), std::nullopt, 0.0, Eigen::Vector3d::Zero());
      EXPECT_EQ(model.joint_count(), 4U);
    } catch (const native::Error& error) {
      EXPECT_EQ(std::string(error.what()), "URDF file not found at " + path.string() +
                                               ": the path is not a regular file");
    }
    watched_path.clear();
  }

  std::filesystem::path directory_;
};

TEST_F(UrdfFileOpens, ARegularFileIsOpenedOnceWithoutWaitingAndParsedFromTheTextRead) {
  const std::filesystem::path copy = directory_ / "robot.urdf";
  std::filesystem::copy_file(testing::TestUrdf("mixed_chain"), copy);
  // The counting sees the opens that reading a file through a stream makes.
  watched_path = copy.string();
  watched_opens = 0;
  watched_waiting_opens = 0;
  { std::ifstream probe(copy); }
  ASSERT_EQ(watched_opens, 1);
  ASSERT_EQ(watched_waiting_opens, 1);

  CountOpensWhileLoading(copy);
  EXPECT_EQ(watched_opens, 1);
  EXPECT_EQ(watched_waiting_opens, 0);
}

TEST_F(UrdfFileOpens, ANamedPipeIsNeverOpened) {
  const std::filesystem::path pipe = directory_ / "pipe.urdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  CountOpensWhileLoading(pipe);
  EXPECT_EQ(watched_opens, 0);
}

}  // namespace
}  // namespace vantrel::util
