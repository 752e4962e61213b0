// Starts private orv-oss-server processes on behalf of test programs that
// cannot start a native one themselves (Windows builds running under wine:
// wine hands no pipe to a Linux child). One connection is one server:
//
//   test -> broker   {"credentials": [...], "args": ["--admin", "--bucket", "b", ...]}\n
//   broker -> test   {"port": 41234, "root": "/tmp/orvbroker-XXXXXX/data"}\n   or {"error": "..."}\n
//   test -> broker   stop\n   (or just closes the connection)
//   broker -> test   {"clean": true}\n
//
// The server gets a fresh root folder and its own credentials file, listens
// on 127.0.0.1 port 0, and is ended (SIGTERM, then SIGKILL after 5 s) and its
// root removed when the test says stop or its connection goes away, so a
// crashed test leaves no server behind.
//
//   orv-test-server-broker SERVER_BINARY
// prints "listening on 127.0.0.1:PORT" on stdout when ready.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxRequest = 64 * 1024;

std::string serverBinary;

// One line from fd, bounded in size and time; false on EOF, error or timeout.
bool readLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line->size() < kMaxRequest) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (timeoutMs >= 0 && left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs >= 0 ? left : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

void writeAll(int fd, std::string text) {
  text.push_back('\n');
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void reply(int fd, const nlohmann::json& answer) { writeAll(fd, answer.dump()); }

// Ends the server; true when it stopped on SIGTERM within 5 s.
bool stopServer(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

void serve(int client) {
  std::string line;
  nlohmann::json request;
  if (!readLine(client, &line, 10000) ||
      (request = nlohmann::json::parse(line, nullptr, false)).is_discarded() || !request.is_object() ||
      !request.value("args", nlohmann::json::array()).is_array()) {
    reply(client, {{"error", "expected one JSON object with credentials and args"}});
    close(client);
    return;
  }
  // The broker owns where the server keeps its data, listens and reads its
  // keys: a request cannot point it anywhere else.
  for (const auto& a : request["args"]) {
    if (!a.is_string() || a == "--root" || a == "--listen" || a == "--credentials") {
      reply(client, {{"error", "refused argument " + a.dump()}});
      close(client);
      return;
    }
  }
  char folder[] = "/tmp/orvbroker-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    reply(client, {{"error", "cannot make a root folder"}});
    close(client);
    return;
  }
  const std::string base = folder;
  const std::string root = base + "/data";
  const std::string credentials = base + "/credentials.json";
  std::ofstream(credentials) << request.value("credentials", nlohmann::json::array()).dump(2);

  std::vector<std::string> args = {serverBinary,  "--root",        root,       "--listen",
                                   "127.0.0.1:0", "--credentials", credentials};
  for (const auto& a : request["args"]) args.push_back(a.get<std::string>());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int out[2];
  pid_t pid = -1;
  if (pipe2(out, O_CLOEXEC) == 0) {
    pid = fork();
    if (pid == 0) {
      // The server must not outlive the broker.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
  }
  std::string listening;
  const size_t colon =
      pid > 0 && readLine(out[0], &listening, 10000) ? listening.rfind(':') : std::string::npos;
  if (colon == std::string::npos || listening.compare(0, 17, "listening on http") != 0 ||
      listening.find("://") == std::string::npos) {
    if (pid > 0) stopServer(pid);
    reply(client,
          {{"error", "the server did not report a listening address within 10 s: '" + listening + "'"}});
  } else {
    reply(client, {{"port", std::atoi(listening.c_str() + colon + 1)}, {"root", root}});
    // Any line (normally "stop") or the end of the connection ends the server.
    std::string ask;
    const bool asked = readLine(client, &ask, -1);
    const bool clean = stopServer(pid);
    if (asked) reply(client, {{"clean", clean}});
  }
  if (pid > 0) close(out[0]);
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ORV_OSS_SERVER_BINARY\n", argv[0]);
    return 2;
  }
  serverBinary = argv[1];
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("orv-test-server-broker: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("orv-test-server-broker: accept");
      return 1;
    }
    std::thread(serve, client).detach();
  }
}
