// Routes by exact path pattern and method, with layers around them.
//
// Patterns are "/"-separated segments: literal text, "{name}" (one non-empty segment) or, last,
// "{*name}" (the non-empty rest of the path). A path matching no route is answered 404 with an
// empty body; a matching path without the method 405 with "allow" naming the route's methods.
// A GET route also answers HEAD (the connection drops the body). When several patterns match,
// literal segments win over parameters, and parameters over the rest-of-path one.
//
// layer() wraps every route added so far and the unknown-path answer; merge() adds another
// router's routes with their layers, and the merged router answers unknown paths with a bare 404.
// Routers are built once and then shared read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nolt-server/src/http_transport/message.h"

namespace nolt_server::http_transport {

class Router {
 public:
  Router();

  Router& route(std::string_view pattern, bhttp::verb method, Handler handler);
  Router& layer(Layer layer);
  Router& merge(Router other);

  asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Methods;
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::shared_ptr<Methods> methods;
    Handler endpoint;  // method dispatch inside the route's layers
  };

  static bool match(const Route& route, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);

  std::vector<Route> routes_;
  Handler fallback_;
};

using RouterRef = std::shared_ptr<const Router>;

}  // namespace nolt_server::http_transport
