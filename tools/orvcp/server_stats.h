#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace orvcp {

// The demo server's statistics hooks (it runs with --admin, on loopback).
bool FetchServerStats(const std::string& endpoint, nlohmann::json* stats, std::string* error);
bool ResetServerStats(const std::string& endpoint, std::string* error);
// Waits, up to timeout, until the server holds no connection but the one
// asking: requests of a stopped transfer that were still on their way have
// then been counted, so a reset after it starts from a quiet server.
void WaitForServerIdle(const std::string& endpoint, std::chrono::milliseconds timeout);

}  // namespace orvcp
