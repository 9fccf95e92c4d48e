/*
 * Marks responses as readable from other origins and answers preflight requests itself.
 */
#include "api/middleware/cors.h"

#include <boost/beast/http/verb.hpp>

namespace zerla::middleware {

void CORSMiddleware(webServer::RequestContext& rc) {
  webServer::Response& res = rc.Res();
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Credentials", "false");
  res.set("Access-Control-Allow-Headers",
          "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
          "origin, Cache-Control, X-Requested-With");
  res.set("Access-Control-Allow-Methods", "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE");
  // The headers are already set by now, so the preflight answer carries them too; Abort comes
  // last, once the answer is complete.
  if (rc.Req().method() == boost::beast::http::verb::options) {
    res.result(204);
    res.body().clear();
    rc.Abort();
  }
}

}  // namespace zerla::middleware
