/*
 * Answers the admin paths with JSON. serveAdmin turns away peers that are not loopback, collects
 * the body, wraps server, response and body in an AdminCall, and runs the handler of the table row
 * that matches. Handlers work on the server's stats or faults and reply through AdminCall::json,
 * so a new call takes a handler and a row.
 */
#include "admin_calls.h"

#include <nlohmann/json.hpp>

#include "http_text.h"
#include "request_body.h"

namespace orvserver {
namespace {

// Holds references only, so it must not outlive the serveAdmin call that builds it.
struct AdminCall {
  ServerState& server;
  httplib::Response& res;
  const std::string& body;

  void json(int status, const nlohmann::json& j) const {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  }
};

void getStats(const AdminCall& a) { a.json(200, a.server.stats.toJson()); }

void resetStats(const AdminCall& a) {
  a.server.stats.reset();
  a.json(200, {{"ok", true}});
}

void getFaults(const AdminCall& a) { a.json(200, a.server.faults.toJson()); }

void clearFaults(const AdminCall& a) {
  a.server.faults.clear();
  a.json(200, {{"ok", true}});
}

void addFaults(const AdminCall& a) {
  // With exceptions turned off, bad text yields a discarded value instead of a throw; an empty
  // body counts as bad text and gets the 400 too.
  auto spec = nlohmann::json::parse(a.body, nullptr, false);
  std::string error;
  if (spec.is_discarded()) return a.json(400, {{"error", "fault body is not JSON"}});
  if (!a.server.faults.add(spec, &error)) return a.json(400, {{"error", error}});
  a.json(200, {{"ok", true}});
}

struct AdminRoute {
  const char* method;
  const char* path;
  void (*handler)(const AdminCall&);
};

constexpr AdminRoute kAdminRoutes[] = {
    {"GET", "/_orv/stats", getStats},    {"POST", "/_orv/stats/reset", resetStats},
    {"GET", "/_orv/faults", getFaults},  {"DELETE", "/_orv/faults", clearFaults},
    {"POST", "/_orv/faults", addFaults},
};

}  // namespace

void serveAdmin(ServerState& server, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
  if (!isLoopback(req.remote_addr)) {
    res.status = 403;
    res.set_content("{\"error\":\"admin paths answer loopback peers only\"}", "application/json");
    return;
  }
  std::string body;
  if (reader != nullptr) {
    reader->operator()([&](const char* d, size_t n) {
      // Returning false stops the read, which keeps body within kMaxXmlBody.
      if (body.size() + n > kMaxXmlBody) return false;
      body.append(d, n);
      return true;
    });
  }
  AdminCall call{server, res, body};
  for (const auto& r : kAdminRoutes) {
    // Path and method must both match, as /_orv/faults has three rows. A known path with another
    // method, such as PUT /_orv/stats, ends in the 404 below.
    if (req.path == r.path && req.method == r.method) return r.handler(call);
  }
  call.json(404, {{"error", "unknown admin path"}});
}

}  // namespace orvserver
