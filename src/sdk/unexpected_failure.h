#pragma once

// A failure that reached a task as an exception instead of an error value:
// a thread that could not be started, a host's progress handler that threw.
// A start turns it into a result (-4) with this code and a message that
// says what failed, because an exception leaving a start ends a host's
// thread in std::terminate, and cannot cross the C interface or a DLL's
// edge. Running out of memory is the one exception that goes on.

#include <string>

namespace orv {
namespace sdk {

// Beside the client layer's own ClientError:1000xx codes.
inline constexpr const char* kUnexpectedFailureCode = "ClientError:100008";

// "The <what> ended on an unexpected failure: <the exception's text>".
// Call it only inside a catch block: it reads the exception being handled.
std::string UnexpectedFailureMessage(const std::string& what);

}  // namespace sdk
}  // namespace orv
