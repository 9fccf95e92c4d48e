#pragma once

#include "internal/webServer/engine.h"

namespace zerla::middleware {

// Engine-wide: sets the four CORS headers on every answer; OPTIONS, to any path, stops at 204.
void CORSMiddleware(webServer::RequestContext& rc);

}  // namespace zerla::middleware
