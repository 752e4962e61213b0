// Moves the calling process into a network namespace of its own with only
// the loopback interface up, so that OBS and the server it talks to cannot
// reach, or be reached from, any other network. Children inherit it.
#pragma once

#include <string>

namespace orvtest {

// Call before any thread starts. False with the reason on failure.
bool EnterPrivateNetwork(std::string* error);

}  // namespace orvtest
