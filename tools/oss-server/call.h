// One admitted request on its way through an operation: the shared server
// state, the HTTP exchange and the request's context, with the two ways an
// operation answers (an OSS error or an XML result).
#pragma once

#include <httplib.h>

#include <string>

#include "oss_error.h"
#include "request_context.h"
#include "server_state.h"

namespace orvserver {

struct Call {
  ServerState& server;
  const httplib::Request& req;
  httplib::Response& res;
  // The request body; null for methods that carry none.
  const httplib::ContentReader* reader;
  RequestContext& c;

  void fail(const OssError& e) const;
  void xml(const std::string& body) const;
};

// The OSS error answer: the XML body, or for HEAD only the code header.
void sendError(const ServerOptions& options, const httplib::Request& req, httplib::Response& res,
               const RequestContext& c, const OssError& e);

// Headers every answer carries, errors included.
void setCommonHeaders(const httplib::Request& req, httplib::Response& res, const RequestContext& c);

// The operation a call runs once admitted; null for names no operation serves.
using CallHandler = void (*)(Call&);
CallHandler handlerFor(const std::string& op);

}  // namespace orvserver
