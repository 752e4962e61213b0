#include "server.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "admin_calls.h"
#include "call.h"
#include "connection_guard.h"
#include "connection_pool.h"
#include "connections.h"
#include "http_text.h"
#include "local_session.h"
#include "request_context.h"
#include "server_state.h"
#include "tls_context.h"

namespace orvserver {
namespace {

using Clock = std::chrono::steady_clock;

// Larger unread bodies cost more to skip than a new connection.
constexpr uint64_t kMaxDrain = 16 << 20;
// A hold that never fills lets its requests go after this, so a test that
// miscounts fails instead of hanging.
constexpr std::chrono::milliseconds kMaxHold{30000};

}  // namespace

struct OssServer::Impl {
  explicit Impl(ServerOptions o) : state(std::move(o)) {}

  ServerState state;
  // Short names for what bind() and stop() set up.
  ServerOptions& options = state.options;
  Storage& storage = state.storage;
  MultipartStore& uploads = state.uploads;
  CredentialStore& credentials = state.credentials;
  FaultTable& faults = state.faults;
  Stats& stats = state.stats;
  std::atomic<bool>& stopping = state.stopping;
  std::unique_ptr<httplib::Server> http;  // an SSLServer with --tls-cert
  int port = 0;
  std::string localSessionFile;
  ConnectionGuard guard{state.stats, state.options.threads};

  // Answers "Expect: 100-continue": a request that will be refused anyway is
  // refused before the client sends its body.
  int expectContinue(const httplib::Request& req, httplib::Response& res) {
    RequestContext c;
    OssError e = admit(state, req, &c);
    if (e.ok()) return 100;
    setCommonHeaders(req, res, c);
    state.stats.countRequest(c.op);
    sendError(state.options, req, res, c, e);
    // httplib writes this early answer without a length and keeps the
    // connection; the length lets the client finish reading, the close tells
    // it not to reuse a connection whose body was never sent.
    res.set_header("Content-Length", std::to_string(res.body.size()));
    res.set_header("Connection", "close");
    return e.status;
  }

  // Common first steps; false when the answer is already set.
  bool prepare(const httplib::Request& req, httplib::Response& res, RequestContext* c) {
    OssError e = admit(state, req, c);
    setCommonHeaders(req, res, *c);
    state.stats.countRequest(c->op);
    if (state.options.verbose) {
      std::cerr << req.method << " " << req.path << " op=" << c->op << " bucket=" << c->bucket << "\n";
    }
    if (!e.ok()) return sendError(state.options, req, res, *c, e), false;
    if (c->op == "UploadPart") c->partGauge.emplace(&state.stats);
    c->fault = state.faults.match(c->op, c->bucket, c->key, c->partNumber);
    if (c->fault) {
      const FaultAction& f = *c->fault;
      waitMs(f.stallMs);
      if (f.hold) f.hold->wait(state.stopping, kMaxHold);
      if (f.status != 0 && f.dropAfterRequestBytes < 0) {
        sendError(state.options, req, res, *c, ossError(f.status, f.code, f.message));
        return false;
      }
    }
    return true;
  }

  void waitMs(int64_t ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!state.stopping && Clock::now() < until) {
      auto left = until - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    auto inRequest =
        std::make_shared<ConnectionGuard::InRequest>(guard.inRequest(req.remote_addr, req.remote_port));
    readAndDispatch(req, res, reader);
    // A streamed answer is still part of the request until it has been sent.
    if (res.content_provider_) {
      auto release = std::move(res.content_provider_resource_releaser_);
      res.content_provider_resource_releaser_ = [inRequest, release](bool success) {
        if (release) release(success);
      };
    }
  }

  void readAndDispatch(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
    if (reader == nullptr) return dispatch(req, res, nullptr);
    bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!chunked && !req.has_header("Content-Length")) {
      // Without either header a request has no body; httplib would read one
      // until the peer closes.
      httplib::ContentReader none(
          [](httplib::ContentReceiver) { return true; },
          [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
      return dispatch(req, res, &none);
    }
    bool consumed = false;
    httplib::ContentReader watched(
        [&](httplib::ContentReceiver receiver) {
          consumed = true;
          return (*reader)(std::move(receiver));
        },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          consumed = true;
          return (*reader)(std::move(header), std::move(receiver));
        });
    dispatch(req, res, &watched);
    if (consumed) return;
    // An answer given without reading the body (a refusal, an injected error)
    // must not leave the body to be parsed as the next request.
    uint64_t declared = 0;
    std::string len = req.get_header_value("Content-Length");
    if (!len.empty() && len.size() < 19 && len.find_first_not_of("0123456789") == std::string::npos)
      declared = std::stoull(len);
    if (!chunked && declared == 0) return;
    uint64_t drained = 0;
    bool ok = declared <= kMaxDrain && (*reader)([&](const char*, size_t n) {
                drained += n;
                return drained <= kMaxDrain;
              });
    if (!ok) res.set_header("Connection", "close");
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (isAdminPath(req.path) && state.options.admin) return serveAdmin(state, req, res, reader);
    RequestContext c;
    if (!prepare(req, res, &c)) return;
    Call call{state, req, res, reader, c};
    CallHandler handler = handlerFor(c.op);
    if (handler == nullptr)
      return call.fail(ossError(501, "NotImplemented", "This operation is not implemented by this server."));
    handler(call);
    // Headers go out after the handler returns, a streamed body's too.
    if (c.fault && c.fault->withoutCrc64) res.headers.erase("x-oss-hash-crc64ecma");
  }
};

OssServer::OssServer(ServerOptions options) : impl_(new Impl(std::move(options))) {}

OssServer::~OssServer() { stop(); }

int OssServer::bind(std::string* error) {
  Impl& s = *impl_;
  Credential session;
  if (s.options.credentialsFile.empty()) {
    s.credentials = CredentialStore::withDefaultKey();
  } else if (!s.credentials.loadFile(s.options.credentialsFile, error)) {
    return -1;
  }
  if (!s.options.faultsFile.empty()) {
    std::ifstream in(s.options.faultsFile);
    auto spec = nlohmann::json::parse(in, nullptr, false);
    if (!in || spec.is_discarded()) {
      *error = "cannot read fault rules from " + s.options.faultsFile;
      return -1;
    }
    if (!s.faults.add(spec, error)) return -1;
  }
  if (!s.storage.init(s.options.buckets, error) || !s.uploads.init(error)) return -1;
  // The default key carries no token, which uploads need: a session key is
  // what orvcp and the tasks can use as they are.
  if (s.options.credentialsFile.empty()) {
    if (!loadOrCreateLocalSession(s.storage.root(), &session, error)) return -1;
    s.credentials.add(session);
  }

  if (s.options.tlsCert.empty()) {
    s.http = std::make_unique<httplib::Server>();
  } else {
    // httplib finishes each handshake before it reads a request, so a peer
    // that refuses the certificate or speaks plain HTTP is never served.
    std::string tlsError = "cannot set up TLS";
    auto tls = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return setUpTlsContext(ctx, s.options.tlsCert, s.options.tlsKey, &tlsError); });
    if (!tls->is_valid()) {
      *error = tlsError;
      return -1;
    }
    s.http = std::move(tls);
  }

  Impl* impl = impl_.get();
  size_t threads = static_cast<size_t>(s.options.threads);
  s.http->new_task_queue = [impl, threads] { return new CountingPool(threads, impl->stats); };
  s.http->set_keep_alive_max_count(100000);
  s.http->set_keep_alive_timeout(15);
  s.http->set_read_timeout(60);
  s.http->set_write_timeout(60);
  s.http->set_tcp_nodelay(true);
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  };
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  s.http->Get(".*", plain);
  s.http->Put(".*", withBody);
  s.http->Post(".*", withBody);
  s.http->Delete(".*", plain);
  s.http->Options(".*", plain);
  s.http->set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.path.compare(0, 6, "/_orv/") == 0 && impl->options.admin) return 100;
    return impl->expectContinue(req, res);
  });
  // httplib answers a Range header it cannot parse with 416 before routing.
  // Such a range is simply ignored by OSS, so serve the request here instead.
  s.http->set_error_handler(
      httplib::Server::HandlerWithResponse([impl](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416 || res.has_header("x-oss-request-id") ||
            (req.method != "GET" && req.method != "HEAD"))
          return httplib::Server::HandlerResponse::Unhandled;
        res.status = -1;
        impl->handle(req, res, nullptr);
        if (res.status == -1) res.status = 200;
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.http->set_exception_handler([impl](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(std::string(kXmlHead) +
                        "<Error><Code>InternalError</Code><Message>Internal error.</Message></Error>\n",
                    "application/xml");
  });
  int port =
      s.options.listenPort == 0
          ? s.http->bind_to_any_port(s.options.listenHost)
          : (s.http->bind_to_port(s.options.listenHost, s.options.listenPort) ? s.options.listenPort : -1);
  if (port < 0) {
    *error = "cannot listen on " + s.options.listenHost + ":" + std::to_string(s.options.listenPort) + ": " +
             std::strerror(errno);
    return -1;
  }
  s.port = port;
  if (s.options.credentialsFile.empty()) {
    const bool anyAddress = s.options.listenHost == "0.0.0.0" || s.options.listenHost == "::";
    std::string host = anyAddress ? "127.0.0.1" : s.options.listenHost;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string endpoint =
        std::string(s.options.tlsCert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port);
    const std::string path = s.storage.root() + "/" + kLocalSessionFileName;
    if (!writeLocalSession(path, session, endpoint, error)) return -1;
    s.localSessionFile = path;
  }
  return port;
}

const std::string& OssServer::localSessionFile() const { return impl_->localSessionFile; }

bool OssServer::run() {
  raiseOpenFileLimit();
  widenListenBacklog();
  if (!impl_->http) return false;
  impl_->guard.start();
  return impl_->http->listen_after_bind();
}

void OssServer::stop() {
  impl_->stopping = true;
  if (impl_->http) impl_->http->stop();
  shutdownAllConnections();
}

void OssServer::closeConnections() { shutdownAllConnections(); }

}  // namespace orvserver
