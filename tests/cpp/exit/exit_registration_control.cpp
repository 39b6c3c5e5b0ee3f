// What check_exit_registrations.sh must find: a function-local static whose
// destructor is registered for exit, as a lazily made std::string is.
#include <string>

const std::string& RegistersItsDestructor() {
  static const std::string text(64, 'x');
  return text;
}
