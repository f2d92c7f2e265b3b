// The dashboard's calls over the websocket channel: the methods of nolt.Nolt that the method
// table marks as reachable over the websocket, matched by exact path, and the step from a request
// frame's body to its answer frame: decode the request (our reader's rules), call the service's
// operation with no metadata and no deadline, frame its answer or status. Other paths, InitRun
// and ingest included, answer status 12 "not proxied over ws: {path}"; an undecodable body
// answers status 3 "request decode: {}".
#pragma once

#include <memory>

#include "nolt-server/src/rpc/nolt_service.h"
#include "nolt-server/src/websocket/ws_proxy.h"

namespace nolt_server::websocket {

// The session's WsDispatch over `service`. The path and body must outlive the returned
// computation (the session keeps the received message until its task ends).
WsDispatch make_ws_dispatch(std::shared_ptr<rpc::NoltService> service);

}  // namespace nolt_server::websocket
