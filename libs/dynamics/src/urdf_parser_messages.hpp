#pragma once

// Internal to the dynamics library: the messages of the URDF parser. The
// parser (urdfdom) says why it refuses a file only through console_bridge's
// process-wide output handler, which writes to the standard error stream, and
// pinocchio then throws a message that says nothing of the reason. While a
// ParserMessages object lives, what the parser logs on its thread is kept
// there instead of being written; what other threads log still reaches the
// handler the process had.

#include <string>
#include <vector>

namespace vantrel::util {

class ParserMessages {
 public:
  ParserMessages();
  ~ParserMessages();
  ParserMessages(const ParserMessages&) = delete;
  ParserMessages& operator=(const ParserMessages&) = delete;

  // The errors logged on this thread since construction, oldest first.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
  std::vector<std::string>* outer_;
};

}  // namespace vantrel::util
