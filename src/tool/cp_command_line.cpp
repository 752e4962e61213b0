/*
 * Joins the tool's path and a job's settings into one command line string. Each text value passes
 * through a quoting helper before it is appended, since a stray quote or blank would shift the
 * arguments after it. Numbers are appended as plain digits, and only when they differ from the
 * default.
 */
#include "tool/cp_command_line.h"

#include <cstdint>
#include <string>

namespace orv {
namespace tool {
namespace {

// A job value equal to one of these is left off the line, so both must match what the tool assumes
// by itself.
constexpr int64_t kToolDefaultPartSize = 8388608;
constexpr int32_t kToolDefaultParallel = 3;

}  // namespace

std::string EscapeInsideQuotes(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  size_t backslashes = 0;
  for (char c : value) {
    // Backslashes are held back until the next character decides their number: two before a double
    // quote become 2 * 2 + 1 = 5, two before a letter stay two.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // These stand before the closing quote that the caller adds.
  out.append(backslashes * 2, '\\');
  return out;
}

std::string QuoteArgument(const std::string& value) {
  if (!value.empty() && value.find_first_of(" \t\"") == std::string::npos) return value;
  return "\"" + EscapeInsideQuotes(value) + "\"";
}

std::string QuoteProgramPath(const std::string& path) {
  if (path.empty() || path.find('"') != std::string::npos) return "\"\"";
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

std::string BuildToolCommandLine(const std::string& toolPath, const OrvUploadConfig& config) {
  std::string line = QuoteProgramPath(toolPath);
  line += " cp \"";
  line += EscapeInsideQuotes(config.filePath);
  line += "\" ";
  line += QuoteArgument("oss://" + config.bucket + "/" + config.objectKey);
  if (config.partSize != kToolDefaultPartSize) {
    line += " --part-size " + std::to_string(config.partSize) + " ";
  }
  if (config.limitSpeed > 0) {
    // Formed in 64 bits; a product past the range wraps instead of being undefined.
    const int64_t bytesPerSecond = static_cast<int64_t>(static_cast<uint64_t>(config.limitSpeed) * 1024u);
    // A limitSpeed of 500 gives 500 * 1024 = 512000 here.
    line += " --maxupspeed " + std::to_string(bytesPerSecond) + " ";
  }
  if (config.threadNum != kToolDefaultParallel) {
    line += " --parallel " + std::to_string(config.threadNum);
  }
  line += " --checkpoint-dir \"" + EscapeInsideQuotes(config.checkpointDir) + "\"";
  line += " -e " + QuoteArgument(config.endpoint);
  line += " -i " + QuoteArgument(config.accessKeyId);
  line += " -k " + QuoteArgument(config.accessKeySecret);
  line += " --sts-region " + QuoteArgument(config.stsRegion);
  line += " -t " + QuoteArgument(config.securityToken);
  return line;
}

}  // namespace tool
}  // namespace orv
