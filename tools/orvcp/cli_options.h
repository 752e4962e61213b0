#pragma once

#include <cstdint>
#include <string>

namespace orvcp {

enum class Command { kHelp, kVersion, kUpload, kDownload, kToolUpload, kUploads, kDemo };

// What --limit counts: the whole transfer, as rclone, aws s3 and ossutil
// do, or each connection, as the library's own limit does.
enum class LimitScope { kTotal, kPerConnection };

// Where messages go: a progress bar and notes on stderr, errors only, or
// one JSON object per line on stdout for scripts.
enum class OutputMode { kHuman, kQuiet, kJson };

struct ObjectName {
  std::string bucket;
  std::string key;
};

// Everything the command line can say. Numbers left at 0 take the defaults
// below, which are also the library's own defaults, so a resumed command
// plans its parts the same way as the one it resumes.
struct Options {
  Command command = Command::kHelp;
  std::string localPath;
  ObjectName object;
  std::string endpoint;       // empty: OSS_ENDPOINT, else ORV_ENDPOINT
  std::string checkpointDir;  // empty: the cache folder
  std::string caFile;         // extra trusted CA certificates (PEM); see trusted_ca.h
  int64_t limitKiB = 0;       // 0 = unlimited
  LimitScope limitScope = LimitScope::kTotal;
  int32_t threads = 0;
  int64_t partSize = 0;
  bool verbose = false;
  OutputMode output = OutputMode::kHuman;
  bool resultOnly = false;  // --json with --quiet: the result line alone
  bool abort = false;       // uploads: abort what is listed
  bool force = false;       // download: replace an existing target
  bool keys = true;         // live limit keys when stdin is a terminal
  bool keep = false;        // demo: keep the temporary folder
};

inline constexpr int32_t kDefaultThreads = 3;
inline constexpr int64_t kDefaultPartSize = 8388608;
inline constexpr int64_t kMinPartSize = 100 * 1024;
inline constexpr int64_t kMaxPartSize = 5LL << 30;
inline constexpr int32_t kMaxThreads = 64;
// 2^31-1 KiB/s is the largest rate the limiter can hold.
inline constexpr int64_t kMaxLimitKiB = 2147483647;

// Fills *out or explains in *error what is wrong, naming the argument.
bool ParseCommandLine(int argc, const char* const* argv, Options* out, std::string* error);

// "BUCKET[/PREFIX]" or "oss://BUCKET[/PREFIX]", for listings.
bool ParseBucketPrefix(const std::string& text, ObjectName* out, std::string* error);

// "BUCKET/KEY" or "oss://BUCKET/KEY". A key that is empty or ends in '/'
// takes the base name of fallbackName (the local file), as cp does.
bool ParseObjectName(const std::string& text, const std::string& fallbackName, ObjectName* out,
                     std::string* error);

// Plain bytes or a binary suffix: 5242880, 5M, 5MiB, 512k, 1G.
bool ParseByteSize(const std::string& text, int64_t* out);

// The library holds each connection to its limit; a limit for the whole
// transfer is shared out evenly, and never rounds down to "no limit".
int64_t ConnectionLimitKiB(int64_t totalKiB, int32_t connections);

std::string UsageText();

}  // namespace orvcp
