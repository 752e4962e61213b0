#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvcp {

// The demo server's statistics hooks (it runs with --admin, on loopback).
bool FetchServerStats(const std::string& endpoint, nlohmann::json* stats, std::string* error);
bool ResetServerStats(const std::string& endpoint, std::string* error);

}  // namespace orvcp
