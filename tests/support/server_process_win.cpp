/*
 * Gets a server from the broker over one TCP connection instead of starting a process. Start()
 * sends the credentials and options as one JSON line and reads back a line with the port and root
 * folder. The connection then stays open in impl_, because the broker ends the server when it
 * closes. stop() sends "stop", reads whether the end was clean and closes the socket, after which
 * further calls return true at once.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "server_process.h"

namespace orvtest {
namespace {

// An answer that reaches this size without a newline is treated as a failure.
constexpr size_t kMaxAnswer = 64 * 1024;

// "127.0.0.1:PORT" of the lane's broker; empty when the lane set none.
std::string brokerAddress() {
  const char* value = std::getenv("ORV_TEST_SERVER_BROKER");
  return value != nullptr ? value : "";
}

bool sendLine(SOCKET s, std::string text) {
  text.push_back('\n');
  for (size_t done = 0; done < text.size();) {
    const int n = ::send(s, text.data() + done, static_cast<int>(text.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One answer line, bounded in size; the socket's receive timeout bounds the wait.
bool readLine(SOCKET s, std::string* line) {
  line->clear();
  while (line->size() < kMaxAnswer) {
    // Read byte by byte so that nothing behind the newline is taken from the socket and lost.
    char c;
    if (::recv(s, &c, 1, 0) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// The broker's Linux path as this process reaches it: wine maps / to Z:.
std::string windowsPath(const std::string& linuxPath) {
  // "/tmp/orvbroker-XXXXXX/data" becomes "Z:\tmp\orvbroker-XXXXXX\data".
  std::string path = "Z:" + linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

struct ServerProcess::Impl {
  SOCKET socket = INVALID_SOCKET;
  ~Impl() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

std::unique_ptr<ServerProcess> ServerProcess::Start(const nlohmann::json& credentials,
                                                    const std::vector<std::string>& args,
                                                    std::string* error) {
  // A function-local static, so Winsock is started once per process, on the first call, and the
  // result is kept.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  const std::string broker = brokerAddress();
  const size_t colon = broker.rfind(':');
  if (!started || colon == std::string::npos) {
    *error = "no server: set ORV_TEST_SERVER_BROKER=127.0.0.1:PORT to the broker the Windows lane runs";
    return nullptr;
  }
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->impl_ = std::make_unique<Impl>();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(broker.c_str() + colon + 1)));
  if (inet_pton(AF_INET, broker.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    *error = "ORV_TEST_SERVER_BROKER is not HOST:PORT: " + broker;
    return nullptr;
  }
  // A reference into impl_, so the early returns below leave closing the socket to the destructor.
  SOCKET& sock = s->impl_->socket;
  sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Longer than the 10 s the broker gives the server to report its address and the 5 s it gives it
  // to stop, so the broker's own verdict normally arrives before recv gives up.
  const DWORD timeoutMs = 15000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
  if (sock == INVALID_SOCKET ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot reach the server broker at " + broker;
    return nullptr;
  }
  std::string answer;
  // dump() without an indent escapes line breaks inside strings, so the request stays on the one
  // line the broker reads.
  if (!sendLine(sock, nlohmann::json{{"credentials", credentials}, {"args", args}}.dump()) ||
      !readLine(sock, &answer)) {
    *error = "the server broker at " + broker + " gave no answer";
    return nullptr;
  }
  // With exceptions turned off, bad JSON yields a discarded value, which is tested for next.
  const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("port") || !j["port"].is_number_integer() ||
      !j.contains("root") || !j["root"].is_string()) {
    *error = "the server broker refused: " + answer;
    return nullptr;
  }
  s->port_ = j["port"].get<int>();
  s->root_ = windowsPath(j["root"].get<std::string>());
  return s;
}

bool ServerProcess::stop() {
  if (!impl_ || impl_->socket == INVALID_SOCKET) return true;
  std::string answer;
  const bool asked = sendLine(impl_->socket, "stop") && readLine(impl_->socket, &answer);
  // Closed even when the exchange failed, since the end of the connection also makes the broker
  // stop the server.
  closesocket(impl_->socket);
  impl_->socket = INVALID_SOCKET;
  // Without an answer the text may be empty or cut short; asked is false then, and the result with
  // it.
  const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  return asked && j.is_object() && j.value("clean", false);
}

ServerProcess::~ServerProcess() { stop(); }

}  // namespace orvtest
