// Command line of orv-oss-server.
#pragma once

#include <string>
#include <vector>

namespace orvserver {

struct ServerOptions {
  std::string root;
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;
  std::string credentialsFile;
  std::vector<std::string> buckets;
  std::string domain;
  bool admin = false;
  std::string faultsFile;
  bool syncWrites = false;
  bool verbose = false;
  bool background = false;  // return once listening; the server goes on in a process of its own
  int threads = 256;
  std::string tlsCert;  // both set: serve https
  std::string tlsKey;
};

enum class ParseResult { kRun, kHelp, kError };

ParseResult parseOptions(int argc, char** argv, ServerOptions* out, std::string* error);
std::string helpText();

}  // namespace orvserver
