// Credentials that renew: a program of the user's choice prints fresh ones
// (the form the vendor's and other clouds' command-line tools use), and the
// plugin runs it before an upload and again when they are about to expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvobs {

struct Credentials {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
  int64_t expiresAt = 0;  // Unix seconds; 0: the command named no expiry
};

// Splits text into a program and its arguments. Spaces and tabs separate;
// double quotes group, and inside them a backslash keeps a following '"' or
// '\'. Nothing else is special: no shell runs the command, so there are no
// variables, wildcards, pipes or redirections.
bool SplitCommandLine(const std::string& text, std::vector<std::string>* argv, std::string* error);

// What the command printed: one JSON object with AccessKeyId,
// AccessKeySecret, SecurityToken and, optionally, Expiration (RFC 3339 UTC),
// at its top level or under "Credentials" (the shape of the STS AssumeRole
// answer, so `aliyun sts AssumeRole ...` can be the command). The error never
// quotes the text: it holds secrets.
bool ParseCredentialsOutput(const std::string& text, Credentials* out, std::string* error);

inline constexpr size_t kMaxCredentialsOutput = 64 * 1024;

// Runs argv (argv[0] looked up on PATH unless it holds a '/') in a process
// group of its own, with standard input from /dev/null and standard error
// discarded, since it may echo what it fetched. Reads at most
// kMaxCredentialsOutput. Past timeout, or once cancelled() (asked every
// 100 ms) turns true, it ends the group; it ends it in any case when the
// command is done, so nothing the command started lingers. Errors are one
// line.
bool RunCredentialsCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::function<bool()>& cancelled, Credentials* out, std::string* error);

}  // namespace orvobs
