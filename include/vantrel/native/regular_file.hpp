#pragma once

// Reading a whole file that must be a regular file. A named pipe opened for
// reading blocks until a writer appears, uninterruptibly and possibly for
// ever, and a device such as /dev/zero never ends; so the file is opened
// without waiting and refused, before any byte is read, unless the opened
// file (symbolic links followed) is regular. Checking the opened descriptor
// rather than the path leaves no moment in which the path could be replaced.
// Shared by the model library and the joint tracker, which read their JSON
// files through it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace vantrel::native {

struct RegularFileContents {
  enum class Outcome {
    kRead,
    // The path cannot be opened for reading, or the opened file cannot be read.
    kNotOpened,
    // The opened file is a directory, a named pipe, a device or a socket.
    kNotRegular,
  };
  Outcome outcome = Outcome::kNotOpened;
  std::string bytes;  // every byte of the file when read
};

inline RegularFileContents ReadRegularFile(const std::filesystem::path& path) {
  using Outcome = RegularFileContents::Outcome;
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return {Outcome::kNotOpened, {}};
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return {Outcome::kNotOpened, {}};
  }
  if (!S_ISREG(status.st_mode)) {
    return {Outcome::kNotRegular, {}};
  }
  RegularFileContents contents{Outcome::kRead, {}};
  if (status.st_size > 0) {
    contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
  }
  // Read to the end rather than to the size seen above: the file may grow or
  // shrink while it is read.
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof(buffer));
    if (count == 0) {
      return contents;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {Outcome::kNotOpened, {}};
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace vantrel::native
