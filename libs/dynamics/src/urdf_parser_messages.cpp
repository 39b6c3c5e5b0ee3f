#include "urdf_parser_messages.hpp"

#include <atomic>

#include <console_bridge/console.h>

namespace vantrel::util {
namespace {

// Where the messages of this thread go while a ParserMessages lives.
thread_local std::vector<std::string>* t_errors = nullptr;

// Keeps the messages of threads that collect them and passes every other
// message on to the handler that was in place before it. Installed at the
// first load and left in place: a handler that other code may hold on to
// (console_bridge keeps the one it replaces, to restore it) must never be
// destroyed, and taking it out again would need a lock that a fork could
// leave held. So nothing here locks; console_bridge calls a handler under a
// lock of its own.
class Collector final : public console_bridge::OutputHandler {
 public:
  void log(const std::string& text, console_bridge::LogLevel level, const char* filename,
           int line) override {
    if (t_errors != nullptr) {
      if (level >= console_bridge::CONSOLE_BRIDGE_LOG_ERROR) {
        try {
          t_errors->push_back(text);
        } catch (...) {
          // Out of memory: the message is lost, the load goes on.
        }
      }
      return;
    }
    if (console_bridge::OutputHandler* next = next_.load(std::memory_order_acquire)) {
      next->log(text, level, filename, line);
    }
  }

  // Puts this handler in place unless it is; the one it replaces gets every
  // message of the threads that do not collect.
  void Install() {
    console_bridge::OutputHandler* current = console_bridge::getOutputHandler();
    if (current != this) {
      next_.store(current, std::memory_order_release);
      console_bridge::useOutputHandler(this);
    }
  }

 private:
  std::atomic<console_bridge::OutputHandler*> next_{nullptr};
};

Collector& TheCollector() {
  static Collector* const collector = new Collector;  // never destroyed, see above
  return *collector;
}

}  // namespace

ParserMessages::ParserMessages() : outer_(t_errors) {
  TheCollector().Install();
  t_errors = &errors_;
}

ParserMessages::~ParserMessages() { t_errors = outer_; }

}  // namespace vantrel::util
