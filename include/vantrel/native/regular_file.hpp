#pragma once

// Reading a whole file that must be a regular file. A named pipe opened for
// reading blocks until a writer appears, uninterruptibly and possibly for
// ever; a device such as /dev/zero never ends, and merely opening one can act
// on it (a terminal opened by a session leader becomes its controlling
// terminal, a tape rewinds); a socket cannot be opened at all. So the kind of
// the file (symbolic links followed) is asked first and nothing but a regular
// file is opened. The path may be replaced between that question and the
// open: the file is opened without waiting and without taking a terminal, and
// the opened descriptor is checked again before any byte is read, so what is
// read is always the regular file that was opened. Shared by the model
// library and the joint tracker, which read their JSON files through it and
// ask first whether anything is there, and the dynamics library, which reads
// URDF files through it and parses the text read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantrel::native {

struct RegularFileContents {
  enum class Outcome {
    kRead,
    // The path's kind cannot be asked, the file cannot be opened for
    // reading, or the opened file cannot be read.
    kNotOpened,
    // The file is a directory, a named pipe, a device or a socket.
    kNotRegular,
  };
  Outcome outcome = Outcome::kNotOpened;
  std::string bytes;  // every byte of the file when read
};

inline RegularFileContents ReadRegularFile(const std::filesystem::path& path) {
  using Outcome = RegularFileContents::Outcome;
  struct stat status {};
  if (::fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) {
    return {Outcome::kNotOpened, {}};
  }
  if (!S_ISREG(status.st_mode)) {
    return {Outcome::kNotRegular, {}};
  }
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return {Outcome::kNotOpened, {}};
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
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

// Whether nothing is at `path`: a missing file, or a missing directory on the
// way; a name too long to name any file; a path with a NUL, which names no
// file (the system would take the part before the NUL for the whole). Any
// other failure to ask (a loop of symbolic links, a directory that cannot be
// searched) is something there that cannot be read: false, with the failure
// in `failure` when given. Never throws: the filesystem library's error would
// quote the path's bytes as they are, which need not be UTF-8 text.
inline bool NamesNothing(const std::filesystem::path& path, std::error_code* failure = nullptr) {
  if (path.native().find('\0') != std::filesystem::path::string_type::npos) {
    return true;
  }
  std::error_code error;
  const auto type = std::filesystem::status(path, error).type();
  if (type == std::filesystem::file_type::not_found || error == std::errc::filename_too_long) {
    return true;
  }
  if (failure != nullptr) {
    *failure = error;
  }
  return false;
}

}  // namespace vantrel::native
