// Loaded (with ctypes) into the processes that the exit tests end while a
// daemon thread runs a call: should AddressSanitizer be reporting an error of
// that thread while the main thread's exit runs, the exit waits for the
// report, which ends the process once written. Without it the exit ends the
// process in the middle of the report, and the test would keep a report cut
// after its first lines. Registered when loaded, before any static object of
// the call is made, so it runs after their destructors (exit runs
// registrations in reverse order). Without the sanitizer it does nothing.
#include <cstdlib>

#include <unistd.h>

extern "C" int __asan_report_present() __attribute__((weak));

namespace {

void WaitForRunningReport() {
  if (__asan_report_present == nullptr) {
    return;
  }
  while (__asan_report_present() != 0) {
    pause();
  }
}

__attribute__((constructor)) void RegisterAtLoad() { std::atexit(&WaitForRunningReport); }

}  // namespace
