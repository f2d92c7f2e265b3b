/*
 * Picks one route for a request by path alone, then lets that route's endpoint choose the handler
 * by method. An endpoint starts as the method dispatch, and each added layer wraps it once more,
 * so the layer added last runs first and a 405 answer passes through the layers as well. The
 * fallback for unknown paths is wrapped the same way until a merge resets it. Set-up order
 * therefore matters: a layer covers only the routes present when it is added.
 */
#include "nolt-server/src/http_transport/router.h"

#include <tuple>

namespace nolt_server::http_transport {

struct Router::Methods {
  std::vector<std::pair<bhttp::verb, Handler>> handlers;

  const Handler* find(bhttp::verb v) const {
    for (const auto& [verb, h] : handlers) {
      if (verb == v) return &h;
    }
    return nullptr;
  }
  std::string allow() const {
    std::string out;
    auto add = [&](bhttp::verb v) {
      if (!out.empty()) out += ',';
      out += bhttp::to_string(v);
    };
    // HEAD is listed after GET when only GET is registered, because the endpoint answers it with
    // the GET handler: a lone GET gives "GET,HEAD".
    for (const auto& [verb, h] : handlers) {
      add(verb);
      if (verb == bhttp::verb::get && !find(bhttp::verb::head)) add(bhttp::verb::head);
    }
    return out;
  }
};

namespace {

asio::awaitable<Response> not_found(Request&) { co_return Response::empty(bhttp::status::not_found); }

// The path must start with "/", since one character is dropped unchecked. "/" gives no parts,
// "/a/b" gives "a" and "b", and "/a/" gives "a" and an empty part, so a trailing slash matters.
// The parts are views into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);  // the leading "/"
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

Router::Router() : fallback_(not_found) {}

Router& Router::route(std::string_view pattern, bhttp::verb method, Handler handler) {
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      // The endpoint shares this table, so a method added after layer() to a known pattern still
      // runs inside the layers already around it.
      r.methods->handlers.emplace_back(method, std::move(handler));
      return *this;
    }
  }
  Route r;
  r.pattern = std::string(pattern);
  for (std::string_view part : split_path(pattern)) {
    if (part.starts_with("{*") && part.ends_with('}')) {
      // "{*path}" is 7 characters: skipping 2 and taking 4 leaves "path". This test comes first
      // because the "{name}" test would match it too.
      r.segments.push_back({Segment::rest, std::string(part.substr(2, part.size() - 3))});
    } else if (part.starts_with('{') && part.ends_with('}')) {
      r.segments.push_back({Segment::param, std::string(part.substr(1, part.size() - 2))});
    } else {
      r.segments.push_back({Segment::literal, std::string(part)});
    }
  }
  r.methods = std::make_shared<Methods>();
  r.methods->handlers.emplace_back(method, std::move(handler));
  r.endpoint = [methods = r.methods](Request& req) -> asio::awaitable<Response> {
    bhttp::verb v = req.head.method();
    const Handler* h = methods->find(v);
    // A HEAD handler of its own wins; GET is only the substitute.
    if (!h && v == bhttp::verb::head) h = methods->find(bhttp::verb::get);
    if (h) co_return co_await (*h)(req);
    Response res = Response::empty(bhttp::status::method_not_allowed);
    res.headers.set(bhttp::field::allow, methods->allow());
    co_return res;
  };
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::layer(Layer layer) {
  auto wrap = [&layer](Handler inner) -> Handler {
    // Captures a copy of the layer, since the parameter is gone once layer() returns.
    return [layer, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      co_return co_await layer(req, inner);
    };
  };
  for (Route& r : routes_) r.endpoint = wrap(std::move(r.endpoint));
  fallback_ = wrap(std::move(fallback_));
  return *this;
}

Router& Router::merge(Router other) {
  // Routes are appended without joining equal patterns: the methods stay in separate tables, and
  // on equal rank the earlier route answers, even with a 405.
  for (Route& r : other.routes_) routes_.push_back(std::move(r));
  fallback_ = not_found;
  return *this;
}

bool Router::match(const Route& route, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> parts = split_path(path);
  params.clear();
  size_t i = 0;
  for (const Segment& s : route.segments) {
    if (s.kind == Segment::rest) {
      if (i >= parts.size()) return false;
      // parts[i] points into `path`, so the pointer difference is its offset and the rest keeps
      // its slashes: "/{*path}" on "/a/b" gives "a/b".
      std::string_view rest = path.substr(static_cast<size_t>(parts[i].data() - path.data()));
      if (rest.empty()) return false;
      params.emplace_back(s.text, std::string(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::literal && parts[i] != s.text) return false;
    if (s.kind == Segment::param) {
      if (parts[i].empty()) return false;
      params.emplace_back(s.text, std::string(parts[i]));
    }
    ++i;
  }
  // Leftover parts mean the path is longer than the pattern, which is no match.
  return i == parts.size();
}

asio::awaitable<Response> Router::handle(Request& request) const {
  std::string_view path = request.path();
  const Route* best = nullptr;
  std::tuple<bool, size_t> best_rank;
  std::vector<std::pair<std::string, std::string>> params, best_params;
  for (const Route& r : routes_) {
    if (!match(r, path, params)) continue;
    bool rest = !r.segments.empty() && r.segments.back().kind == Segment::rest;
    // The lower rank wins, and false sorts before true. For "/cdn/upload" a literal route has
    // (false, 0) and beats "/cdn/{key}" with (false, 1); a rest route comes after both. The method
    // plays no part, so the winner may answer 405 though another matching route has the method.
    std::tuple<bool, size_t> rank{rest, params.size()};
    if (!best || rank < best_rank) {
      best = &r;
      best_rank = rank;
      best_params = params;
    }
  }
  if (!best) co_return co_await fallback_(request);
  // Set before the endpoint runs, so the layers see the parameters too; the fallback runs without
  // them being set.
  request.params = std::move(best_params);
  co_return co_await best->endpoint(request);
}

}  // namespace nolt_server::http_transport
