/*
 * Rethrows the exception being handled to learn its type and put its text into a message.
 */
#include "sdk/unexpected_failure.h"

#include <exception>

namespace orv {
namespace sdk {

std::string UnexpectedFailureMessage(const std::string& what) {
  const std::string start = "The " + what + " ended on an unexpected failure";
  try {
    // Without an exception in flight this would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return start + ": " + e.what();
  } catch (...) {
    return start + " of an unknown kind.";
  }
}

}  // namespace sdk
}  // namespace orv
