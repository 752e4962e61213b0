/*
 * Builds the answers operations give, and the headers that go with them. Call::fail only forwards
 * to sendError, which takes its inputs separately and so also works without a Call.
 */
#include "call.h"

#include <ctime>
#include <iostream>

#include "http_text.h"
#include "signature.h"

namespace orvserver {

void sendError(const ServerOptions& options, const httplib::Request& req, httplib::Response& res,
               const RequestContext& c, const OssError& e) {
  res.status = e.status;
  // A HEAD answer may not carry a body, so the code travels in a header and the message and extras
  // are left out.
  if (c.isHead || req.method == "HEAD") {
    res.set_header("x-oss-err-code", e.code);
    return;
  }
  std::string body = std::string(kXmlHead) + "<Error>" + xmlElem("Code", e.code) +
                     xmlElem("Message", e.message) + xmlElem("RequestId", c.requestId) +
                     xmlElem("HostId", c.hostId);
  for (const auto& [n, v] : e.extras) body += xmlElem(n, v);
  body += "</Error>\n";
  res.set_content(body, "application/xml");
  if (options.verbose) std::cerr << "  -> " << e.status << " " << e.code << "\n";
}

void Call::fail(const OssError& e) const { sendError(server.options, req, res, c, e); }

void Call::xml(const std::string& body) const {
  res.status = 200;
  res.set_content(std::string(kXmlHead) + body, "application/xml");
}

// Call it before httplib writes the answer: with ranges left in place, httplib would slice the
// body itself, on top of what the operation did.
void setCommonHeaders(const httplib::Request& req, httplib::Response& res, const RequestContext& c) {
  res.set_header("x-oss-request-id", c.requestId);
  res.set_header("Server", "AliyunOSS");
  res.set_header("Date", formatHttpDate(std::time(nullptr)));
  // httplib parsed Range itself; the operations read the header directly.
  const_cast<httplib::Request&>(req).ranges.clear();
}

}  // namespace orvserver
