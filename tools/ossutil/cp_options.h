#pragma once

// The command line of the stand-in tool: the cp command the tool upload task
// builds, e.g.
//   ossutil64 cp "/data/clip.mp4" oss://bucket/media/clip.mp4 --part-size 1048576
//     --maxupspeed 102400 --parallel 5 --checkpoint-dir "/tmp/cp" -e http://127.0.0.1:9000
//     -i KEYID -k SECRET --sts-region cn-hangzhou -t TOKEN

#include <cstdint>
#include <string>
#include <vector>

namespace orv {
namespace ossutil {

struct CpOptions {
  bool help = false;
  std::string source;  // local file
  std::string bucket;
  std::string key;  // a destination ending in "/" gets the source's file name
  int64_t partSize = 8388608;
  int64_t maxUpSpeed = 0;  // bytes per second; 0 = unlimited
  int parallel = 3;
  std::string checkpointDir;  // empty: no resuming
  std::string endpoint;
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string stsRegion;      // accepted for compatibility; requests are signed without it
  std::string securityToken;  // empty: plain key pair
};

// Reads the arguments after the program name: "cp", the local file, the
// destination, then options, each followed by its value ("--name=value"
// works too). Every value is read by its place, so a file named "-h" or a
// secret "--help" is a value; help is "-h" or "--help" as the first argument
// or in an option's place. Returns false with a one-line reason in *error;
// the reason never quotes a credential or any other value but the
// destination.
bool ParseCpOptions(const std::vector<std::string>& args, CpOptions* options, std::string* error);

// The --help text, for the given program name.
std::string CpUsage(const std::string& program);

}  // namespace ossutil
}  // namespace orv
