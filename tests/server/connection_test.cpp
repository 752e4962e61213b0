// Connection handling: 100-continue, keep-alive after early answers, many
// connections at once, stalled TLS handshakes, listing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "oss_server.h"
#include "time_scale.h"

namespace {

using orvtest::kBucket;

// Returns the text between the first opening tag at or after from and the closing tag that follows
// it, without unescaping entities. For Key and "<Key>a/1</Key>", a moves past the five characters
// of the tag and the result is "a/1". An absent tag gives "", which the paging loops below read as
// not truncated.
std::string xmlValue(const std::string& body, const std::string& name, size_t from = 0) {
  size_t a = body.find("<" + name + ">", from);
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  return body.substr(a, body.find("</" + name + ">", a) - a);
}

// One plain TCP connection, so a test controls exactly what shares it.
class RawConnection {
 public:
  // Connects to the loopback address and only records whether that worked, because a constructor
  // cannot use gtest's ASSERT macros. Tests check connected() before they send.
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds every recv in readResponse. If the server stays silent for 10 seconds, recv returns
    // -1 and the test fails instead of hanging.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process. A partial write counts as failure too.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads one response with a Content-Length body; returns the status, or 0 if the connection ended.
  int readResponse(std::string* body) {
    // The buffer is examined before the socket is read, so a response that arrived together with
    // the previous one is returned without waiting for more bytes.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        size_t cl = head.find("Content-Length: ");
        // The 16 skipped characters are the length of "Content-Length: ". A head without that
        // field counts as a response with an empty body.
        size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        // The response is complete once the head, the four bytes of the blank line and the whole
        // body have arrived. Until then the loop goes back to recv.
        if (buf_.size() >= end + 4 + len) {
          *body = buf_.substr(end + 4, len);
          // Removes exactly one response. Later bytes stay for the next call, which keeps requests
          // and answers in step on a reused connection.
          buf_.erase(0, end + 4 + len);
          // In a status line such as "HTTP/1.1 200 OK" the three digits start at index 9.
          return std::stoi(head.substr(9, 3));
        }
      }
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      // Zero means the peer closed the connection, a negative value means an error or the receive
      // timeout. Both become 0, which is not an HTTP status, so any comparison with an expected
      // status fails.
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out; they carry over from one readResponse call to the next.
  std::string buf_;
};

// Builds the raw text of a signed request, for tests that need several requests on one
// RawConnection. The credentials come from server.request, so the signature matches what that
// server expects.
std::string signedRequestText(const orvtest::OssServer& server, const std::string& method,
                              const std::string& key, const std::string& body) {
  auto r = server.request(method, kBucket, key);
  // Taken once and used twice: the Date header and the signed string must hold the same value, or
  // the signature would not match.
  std::string date = orvtest::httpDateNow();
  std::string text = method + " /" + std::string(kBucket) + "/" + key +
                     " HTTP/1.1\r\nHost: " + server.hostPort() + "\r\nDate: " + date +
                     "\r\nx-oss-security-token: " + r.token + "\r\nAuthorization: OSS " + r.keyId + ":" +
                     orvtest::hmacSha1Base64(r.secret, orvtest::stringToSignFor(r, date)) + "\r\n";
  // Only a PUT announces its length. The body is appended for any method, so callers pass an empty
  // one with GET; otherwise its bytes would be read as the start of another request.
  if (method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Room for this many descriptors in the test process; false if the limit is lower.
bool allowOpenFiles(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  // A process without privileges may raise its soft limit only as far as the hard limit, so a
  // lower hard limit is reported as false without trying.
  if (lim.rlim_max < want) return false;
  // Only the soft limit changes, and it stays raised for the rest of the test process.
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A signed GET of an existing object must still be answered promptly.
void expectServedPromptly(const orvtest::OssServer& server, const char* while_) {
  // The caller must have stored the object "present" first. The checks are EXPECTs, so a failure
  // is recorded and the caller still runs its cleanup, such as joining a thread. The steady clock
  // keeps the measurement free of wall clock changes.
  auto started = std::chrono::steady_clock::now();
  auto r = orvtest::ossRequest(server.request("GET", kBucket, "present"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200) << while_ << ": " << r.error;
  EXPECT_LT(took, orvtest::scaled(std::chrono::milliseconds(5000)))
      << while_ << ": answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

// Gives each test a server of its own, so objects, faults and statistics do not carry over between
// tests.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = orvtest::OssServer::Start();
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use server_
    // without checking it.
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<orvtest::OssServer> server_;
};

TEST_F(ConnectionTest, RefusedBeforeTheBodyWhenClientWaitsFor100Continue) {
  // 2 << 20 is 2 MiB, large enough that sending it needlessly would be real work.
  const std::string body = orvtest::randomBytes(2 << 20, 1);
  auto bad = server_->request("PUT", kBucket, "k");
  // The signature can be judged from the headers alone, so the server is able to refuse before it
  // has asked for the body.
  bad.secret = "wrong";
  bad.body = body;
  bad.headers = {{"Expect", "100-continue"}};
  auto started = std::chrono::steady_clock::now();
  auto r = orvtest::ossRequest(bad);
  // A refusal the client cannot see the end of would hold it until the idle timeout (15 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.errorCode(), "SignatureDoesNotMatch");
  // The same upload with the right secret covers the other branch: the client must be told to go
  // on, and all 2 MiB must be stored.
  auto good = server_->request("PUT", kBucket, "k");
  good.body = body;
  good.headers = {{"Expect", "100-continue"}};
  EXPECT_EQ(orvtest::ossRequest(good).status, 200);
  EXPECT_EQ(server_->objectBytes(kBucket, "k"), body);
}

TEST_F(ConnectionTest, ConnectionStaysUsableAfterAnAnswerThatSkippedTheBody) {
  // Stored before the fault is added, so this setup cannot use up the one failure meant for the
  // raw PUT below.
  server_->putObject(kBucket, "after", "still here");
  server_->addFault({{"op", "PutObject"}, {"status", 500}, {"code", "InternalError"}});
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.connected());
  std::string body;
  // The 300000 body bytes are sent before the answer is read. The server has to get them out of
  // the stream even though it does not store them.
  ASSERT_TRUE(conn.send(signedRequestText(*server_, "PUT", "k", std::string(300000, 'b'))));
  EXPECT_EQ(conn.readResponse(&body), 500);
  // Sent on the same socket. Had any of the 'b' bytes been left unread, the server would take them
  // for the start of this request and the 200 would not come.
  ASSERT_TRUE(conn.send(signedRequestText(*server_, "GET", "after", "")));
  EXPECT_EQ(conn.readResponse(&body), 200);
  EXPECT_EQ(body, "still here");
}

TEST_F(ConnectionTest, SixtyFourConnectionsAtOnce) {
  constexpr int kClients = 64;
  server_->putObject(kBucket, "shared", "x");
  // Clears the counters so that peakConnections reflects the requests below and not the setup.
  server_->resetStats();
  // Every request waits until all of them are being served, however slowly the clients get going.
  server_->addFault({{"op", "GetObject"}, {"holdUntil", kClients}, {"times", 0}});
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element. No lock is needed, and the
  // values are read only after every join.
  std::vector<long> status(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes i while the threads are starting.
    threads.emplace_back(
        [&, i] { status[i] = orvtest::ossRequest(server_->request("GET", kBucket, "shared")).status; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(status[i], 200) << "client " << i;
  // A lower bound, since any further connection could only raise the peak.
  EXPECT_GE(server_->stats()["peakConnections"].get<int>(), kClients);
}

TEST_F(ConnectionTest, KeepsServingWhileThousandsOfConnectionsSitIdle) {
  constexpr int kIdle = 2000;
  // The extra 256 leave room for descriptors the process needs besides the idle sockets.
  ASSERT_TRUE(allowOpenFiles(kIdle + 256)) << "the test needs room for " << kIdle << " sockets";
  server_->putObject(kBucket, "present", "here");
  // Held by pointer because RawConnection closes its descriptor in the destructor: a growing
  // vector would copy plain elements, and destroying the old ones would close sockets still in
  // use.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    // A successful connect only shows that the kernel completed the TCP handshake. Whether the
    // server copes with the load is shown by the request after the loop.
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  expectServedPromptly(*server_, "with 2000 idle connections open");
}

TEST_F(ConnectionTest, KeepsServingWhileHeadersDripIn) {
  constexpr int kDrips = 300;
  ASSERT_TRUE(allowOpenFiles(kDrips + 256));
  server_->putObject(kBucket, "present", "here");
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < kDrips; ++i) {
    drips.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(drips.back()->connected());
    // Sends the request line but no blank line, so the server cannot regard the headers as
    // finished. The result is not checked.
    drips.back()->send("GET /" + std::string(kBucket) + "/present HTTP/1.1\r\n");
  }
  // One header byte per connection every 200 ms, for as long as the check below runs.
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    // The flag ends the loop early; the cap of 300 rounds, with 200 ms of sleep in each, ends it
    // after about a minute at the latest.
    for (int round = 0; round < 300 && !done; ++round) {
      // Without a line end the bytes form one header line that keeps growing and never completes.
      // A failed send is ignored, since the server may close such a connection.
      for (auto& d : drips) d->send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Lets a few rounds of dripping happen first, so the check meets connections that are already in
  // the middle of their headers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expectServedPromptly(*server_, "with 300 connections dripping headers");
  // The order matters: the flag lets the loop end, and the join must finish before drips is
  // destroyed, because the thread still uses it.
  done = true;
  dripper.join();
}

// Over TLS the time before and during the handshake is bounded like idle
// time: connections that never finish a handshake must not hold the workers.
TEST(TlsConnectionTest, KeepsServingWhileHandshakesNeverFinish) {
  // Declared before the server and so destroyed after it; the certificate files are made in this
  // directory.
  orvtest::TempDir dir;
  orvtest::TestCertificates certs = orvtest::TestCertificates::Make(dir.path(), "oss.orv.test");
  ASSERT_TRUE(certs.ok()) << certs.error;
  orvtest::ServerOptions opts;
  opts.tls = certs.server;
  opts.caFile = certs.caFile;
  auto server = orvtest::OssServer::Start(opts);
  ASSERT_TRUE(server);
  server->putObject(kBucket, "present", "here");
  constexpr int kStalled = 300;  // more than the server's workers
  ASSERT_TRUE(allowOpenFiles(kStalled + 256));
  struct Case {
    const char* name;
    // The second case gives its length explicitly because its fifth byte is zero, where a
    // conversion from a plain C string would stop.
    std::string first;  // what each connection sends, then nothing more
  } cases[] = {
      {"no ClientHello", ""},
      {"a ClientHello cut short", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const Case& c : cases) {
    // Lives for one case only. Its connections stay open during the check at the end of the loop
    // body and are closed before the next case opens its own.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(server->port()));
      ASSERT_TRUE(stalled.back()->connected()) << c.name << ": connection " << i;
      // For the first case nothing at all is sent, so the server waits for the very first byte of
      // a handshake.
      if (!c.first.empty()) {
        ASSERT_TRUE(stalled.back()->send(c.first));
      }
    }
    expectServedPromptly(*server, c.name);
  }
}

TEST_F(ConnectionTest, AdminPostWithoutABodyIsAnsweredAtOnce) {
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.connected());
  std::string body;
  auto started = std::chrono::steady_clock::now();
  // The request has neither a body nor a Content-Length. A server that waited for a body here
  // would answer only after a timeout.
  ASSERT_TRUE(conn.send("POST /_orv/stats/reset HTTP/1.1\r\nHost: " + server_->hostPort() + "\r\n\r\n"));
  EXPECT_EQ(conn.readResponse(&body), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, orvtest::scaled(std::chrono::milliseconds(3000)));
  // Nothing of the next request was taken for a body.
  ASSERT_TRUE(conn.send("GET /_orv/stats HTTP/1.1\r\nHost: " + server_->hostPort() + "\r\n\r\n"));
  EXPECT_EQ(conn.readResponse(&body), 200);
  EXPECT_NE(body.find("peakConnections"), std::string::npos) << body;
}

TEST_F(ConnectionTest, ListBucketsShowsBucketFoldersOnly) {
  // Both folders are created directly in the server's root while it runs. The second name has
  // capitals and underscores, which bucket names do not allow.
  ASSERT_TRUE(std::filesystem::create_directory(server_->root() + "/made-by-hand"));
  ASSERT_TRUE(std::filesystem::create_directory(server_->root() + "/Not_A_Bucket"));
  // An empty bucket and key address the service itself, which answers with the list of buckets.
  auto res = orvtest::ossRequest(server_->request("GET", "", ""));
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> names;
  // Searching from p + 1 steps off the tag just handled; searching from p again would find the
  // same one forever.
  for (size_t p = res.body.find("<Name>"); p != std::string::npos; p = res.body.find("<Name>", p + 1))
    names.push_back(xmlValue(res.body, "Name", p));
  EXPECT_EQ(names, (std::vector<std::string>{"made-by-hand", "test-bucket"}));
  // A folder made by hand must work as a bucket too, not merely be listed.
  server_->putObject("made-by-hand", "k", "v");
  EXPECT_EQ(server_->objectBytes("made-by-hand", "k"), "v");
}

TEST_F(ConnectionTest, ListObjectsPagesWithPrefixAndDelimiter) {
  // Each object holds its own key as content; only the names matter here.
  for (const char* k : {"a/1", "a/2", "b", "c/x/1", "c/y", "d"}) server_->putObject(kBucket, k, k);
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> expected;  // keys, and prefixes ending in '/'
  } cases[] = {
      {{}, {"a/1", "a/2", "b", "c/x/1", "c/y", "d"}},
      {{{"delimiter", "/"}}, {"b", "d", "a/", "c/"}},
      {{{"prefix", "c/"}, {"delimiter", "/"}}, {"c/y", "c/x/"}},
      {{{"prefix", "a/"}}, {"a/1", "a/2"}},
  };
  for (const auto& c : cases) {
    // With 1000 everything fits on one page. With 1 each entry needs a page of its own, which
    // exercises the marker at every position.
    for (const char* pageSize : {"1000", "1"}) {
      std::vector<std::string> seen;
      std::string marker;
      // The limit ends the loop even if IsTruncated stayed true; the longest listing here has six
      // entries.
      for (int page = 0; page < 20; ++page) {
        auto r = server_->request("GET", kBucket, "");
        r.query = c.query;
        r.query.emplace_back("max-keys", pageSize);
        // The first request carries no marker; later ones continue from the NextMarker of the page
        // before.
        if (!marker.empty()) r.query.emplace_back("marker", marker);
        auto res = orvtest::ossRequest(r);
        ASSERT_EQ(res.status, 200) << res.body;
        for (size_t p = res.body.find("<Key>"); p != std::string::npos; p = res.body.find("<Key>", p + 1))
          seen.push_back(xmlValue(res.body, "Key", p));
        // The search for Prefix starts inside the CommonPrefixes element, so a Prefix element
        // earlier in the answer is not picked up.
        for (size_t p = res.body.find("<CommonPrefixes>"); p != std::string::npos;
             p = res.body.find("<CommonPrefixes>", p + 1))
          seen.push_back(xmlValue(res.body, "Prefix", p));
        if (xmlValue(res.body, "IsTruncated") != "true") break;
        marker = xmlValue(res.body, "NextMarker");
      }
      std::vector<std::string> want = c.expected;
      // One large page is collected as keys first, then prefixes: "b", "d", "a/", "c/".
      // Single-entry pages interleave the two kinds, so for them both sides are sorted before
      // comparing.
      if (std::string(pageSize) == "1") std::sort(want.begin(), want.end());
      std::vector<std::string> got = seen;
      if (std::string(pageSize) == "1") std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "page size " << pageSize << ", query of " << c.query.size() << " parameters";
    }
  }
}

TEST_F(ConnectionTest, StopDoesNotWaitForIdleKeepAliveConnections) {
  RawConnection idle(server_->port());
  ASSERT_TRUE(idle.connected());
  std::string body;
  // A finished exchange leaves this connection in keep-alive; the 404 serves as well as any other
  // answer.
  ASSERT_TRUE(idle.send(signedRequestText(*server_, "GET", "missing", "")));
  ASSERT_EQ(idle.readResponse(&body), 404);
  RawConnection silent(server_->port());  // connected, never sends a request
  ASSERT_TRUE(silent.connected());
  auto started = std::chrono::steady_clock::now();
  // Destroys the server object, so the time measured is that of its shutdown. Both connections are
  // still open at this point.
  server_.reset();
  // The keep-alive timeout is 15 s and the read timeout 60 s; a stop must not wait for either.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
