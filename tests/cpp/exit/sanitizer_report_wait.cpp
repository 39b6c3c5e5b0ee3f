// Loaded (with ctypes) into the processes that the exit tests end while a
// daemon thread runs a call: should AddressSanitizer be reporting an error of
// that thread while the main thread's exit runs, the exit waits for the
// report, which ends the process once written. Without it the exit ends the
// process in the middle of the report, and the test would keep a report cut
// after its first lines. Registered when loaded, before any static object of
// the call is made, so it runs after their destructors (exit runs
// registrations in reverse order). Without the sanitizer it does nothing.
#include <cstddef>
#include <cstdlib>

#include <unistd.h>

extern "C" int __asan_report_present() __attribute__((weak));
extern "C" const char* __asan_locate_address(void* address, char* name, std::size_t name_size,
                                             void** region_address, std::size_t* region_size)
    __attribute__((weak));

namespace {

void WaitForRunningReport() {
  if (__asan_report_present == nullptr || __asan_locate_address == nullptr) {
    return;
  }
  // A report holds the sanitizer's registry of threads from before it
  // unwinds the faulty thread's stack until it is written, and locating an
  // address on a thread's stack takes that registry: this waits for a report
  // under way, which is present once written (and then ends the process).
  int on_this_stack = 0;
  char name[1];
  void* region = nullptr;
  std::size_t region_size = 0;
  __asan_locate_address(&on_this_stack, name, sizeof(name), &region, &region_size);
  while (__asan_report_present() != 0) {
    pause();
  }
}

__attribute__((constructor)) void RegisterAtLoad() { std::atexit(&WaitForRunningReport); }

}  // namespace
