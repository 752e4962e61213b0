#include "oss_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvtest {
namespace {

std::string serverBinary() {
  const char* dir = std::getenv("ORV_BIN_DIR");
  std::string base = dir != nullptr && *dir ? dir : ORV_DEFAULT_BIN_DIR;
  return base + "/orv-oss-server";
}

nlohmann::json defaultCredentials() {
  return nlohmann::json::array({
      {{"accessKeyId", kStsKeyId},
       {"accessKeySecret", kStsKeySecret},
       {"securityToken", kStsToken},
       {"expiration", "2099-01-01T00:00:00Z"}},
      {{"accessKeyId", kPlainKeyId}, {"accessKeySecret", kPlainKeySecret}},
      {{"accessKeyId", kExpiredKeyId},
       {"accessKeySecret", kExpiredKeySecret},
       {"securityToken", kExpiredToken},
       {"expiration", "2000-01-01T00:00:00Z"}},
  });
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<OssServer> OssServer::Start(ServerOptions opts) {
  std::unique_ptr<OssServer> s(new OssServer());
  nlohmann::json creds = defaultCredentials();
  for (const auto& e : opts.extraCredentials) creds.push_back(e);
  std::string credFile = s->root_.file("credentials.json");
  if (!writeFile(credFile, creds.dump(2))) {
    ADD_FAILURE() << "cannot write " << credFile;
    return nullptr;
  }
  std::vector<std::string> args = {serverBinary(), "--root",        s->root(), "--listen",
                                   "127.0.0.1:0",  "--credentials", credFile};
  if (opts.admin) args.push_back("--admin");
  for (const auto& b : opts.buckets) {
    args.push_back("--bucket");
    args.push_back(b);
  }
  for (const auto& a : opts.extraArgs) args.push_back(a);
  if (!opts.tls.empty()) {
    args.insert(args.end(), {"--tls-cert", opts.tls.cert, "--tls-key", opts.tls.key});
    s->scheme_ = "https";
    s->inspectionCa_ = opts.caFile.empty() ? kNoTlsCheck : opts.caFile;
  }
  const std::string banner = "listening on " + s->scheme_ + "://";

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the test opened without close-on-exec (sockets, files) stay out of the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return nullptr;
  }
  s->pid_ = pid;
  s->stdoutFd_ = out[0];

  // Bounded wait for "listening on http(s)://HOST:PORT".
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  size_t colon = line.rfind(':');
  if (line.compare(0, banner.size(), banner) != 0 || colon == std::string::npos) {
    ADD_FAILURE() << args[0] << " did not report a listening address within 10 s (got: '" << line << "')";
    return nullptr;  // the destructor stops the process
  }
  s->port_ = std::atoi(line.c_str() + colon + 1);
  return s;
}

bool OssServer::stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool reaped = false;
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return reaped;
}

OssServer::~OssServer() {
  bool clean = stop();
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (!clean) ADD_FAILURE() << "orv-oss-server did not stop within 5 s of SIGTERM";
}

nlohmann::json OssServer::stats() const {
  HttpResult r = httpRequest("GET", endpoint() + "/_orv/stats", {}, "", inspectionCa_);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || j.is_discarded()) {
    ADD_FAILURE() << "stats request failed: " << r.status << " " << r.error;
    return nlohmann::json::object();
  }
  return j;
}

void OssServer::resetStats() {
  HttpResult r = httpRequest("POST", endpoint() + "/_orv/stats/reset", {}, "", inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "stats reset failed: " << r.status << " " << r.error;
}

void OssServer::addFault(const nlohmann::json& fault) {
  HttpResult r = httpRequest("POST", endpoint() + "/_orv/faults", {"Content-Type: application/json"},
                             fault.dump(), inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "fault refused: " << r.status << " " << r.body << r.error;
}

void OssServer::clearFaults() {
  HttpResult r = httpRequest("DELETE", endpoint() + "/_orv/faults", {}, "", inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "clearing faults failed: " << r.status << " " << r.error;
}

OssRequest OssServer::request(const std::string& method, const std::string& bucket,
                              const std::string& key) const {
  OssRequest r;
  r.endpoint = endpoint();
  r.method = method;
  r.bucket = bucket;
  r.key = key;
  r.keyId = kStsKeyId;
  r.secret = kStsKeySecret;
  r.token = kStsToken;
  r.caFile = inspectionCa_;
  return r;
}

std::string OssServer::objectBytes(const std::string& bucket, const std::string& key) const {
  HttpResult r = ossRequest(request("GET", bucket, key));
  if (r.status != 200) {
    ADD_FAILURE() << "GET " << bucket << "/" << key << " answered " << r.status << " " << r.errorCode()
                  << r.error;
    return "";
  }
  return r.body;
}

bool OssServer::objectExists(const std::string& bucket, const std::string& key) const {
  HttpResult r = ossRequest(request("HEAD", bucket, key));
  if (r.status != 200 && r.status != 404)
    ADD_FAILURE() << "HEAD " << bucket << "/" << key << " answered " << r.status;
  return r.status == 200;
}

void OssServer::putObject(const std::string& bucket, const std::string& key, const std::string& bytes) const {
  OssRequest req = request("PUT", bucket, key);
  req.body = bytes;
  HttpResult r = ossRequest(req);
  if (r.status != 200)
    ADD_FAILURE() << "PUT " << bucket << "/" << key << " answered " << r.status << " " << r.errorCode()
                  << r.error;
}

}  // namespace orvtest
