#include "nolt-server/src/local/local_auth.h"

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/private_file.h"
#include "nolt-server/src/http_transport/layers.h"

namespace nolt_server::local {

namespace bhttp = boost::beast::http;

namespace asio = boost::asio;
namespace {

using nolt::Result;
using json = nlohmann::json;

constexpr std::string_view kFormatVersion = "format_version";

// Builds the record from the parser's events, so that an unknown, repeated or missing field and
// a value of the wrong type are each refused with their own reason. Every value event goes
// through value().
class SecretFileReader {
 public:
  explicit SecretFileReader(std::string_view bearer_field) : bearer_field_(bearer_field) {}

  Result<SecretFile> finish() {
    if (error_) return nolt::fail("{}", *error_);
    return std::move(file_);
  }

  bool null() { return value(Value{"null"}); }
  bool boolean(bool v) { return value(Value{fmt::format("boolean `{}`", v)}); }
  bool number_integer(json::number_integer_t v) {
    Value val{fmt::format("integer `{}`", v)};
    if (v >= 0) val.number = static_cast<uint64_t>(v);
    return value(std::move(val));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(Value{fmt::format("integer `{}`", v), v});
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return value(Value{fmt::format("floating point `{}`", v)});
  }
  bool string(std::string& v) { return value(Value{"string", std::nullopt, std::move(v)}); }
  bool binary(json::binary_t&) { return value(Value{"bytes"}); }
  bool start_object(size_t) { return depth_ == 0 ? open(false) : value(Value{"map"}); }
  bool start_array(size_t) { return depth_ == 0 ? open(true) : value(Value{"sequence"}); }
  bool key(std::string& k) {
    Field f;
    if (k == kFormatVersion) {
      f = Field::version;
    } else if (k == bearer_field_) {
      f = Field::bearer;
    } else {
      return refuse(fmt::format("unknown field `{}`, expected `{}` or `{}`", k, kFormatVersion,
                                bearer_field_));
    }
    if (seen(f)) return refuse(fmt::format("duplicate field `{}`", k));
    current_ = f;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (count_ < 2) return refuse(fmt::format("invalid length {}, expected 2 elements", count_));
    return close();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Without the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (size_t p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return refuse(std::string(what));
  }

 private:
  enum class Field { version, bearer };
  struct Value {
    std::string what;                     // for messages; never the text of a string
    std::optional<uint64_t> number = {};  // a non-negative integer
    std::optional<std::string> text = {};
  };

  bool refuse(std::string reason) {
    if (!error_) error_ = std::move(reason);
    return false;
  }
  bool seen(Field f) const { return seen_[static_cast<size_t>(f)]; }
  std::string_view field_name(Field f) const {
    return f == Field::version ? kFormatVersion : bearer_field_;
  }

  bool value(Value v) {
    if (depth_ == 0) return refuse(fmt::format("invalid type: {}, expected a secret file", v.what));
    if (in_array_) {
      if (count_ >= 2)
        return refuse(fmt::format("invalid length {}, expected 2 elements", count_ + 1));
      current_ = count_ == 0 ? Field::version : Field::bearer;
    }
    ++count_;
    seen_[static_cast<size_t>(current_)] = true;
    if (current_ == Field::version) {
      if (!v.number) return refuse(fmt::format("invalid type: {}, expected u32", v.what));
      if (*v.number > UINT32_MAX) {
        return refuse(fmt::format("invalid value: {}, expected u32", v.what));
      }
      file_.format_version = static_cast<uint32_t>(*v.number);
      return true;
    }
    if (!v.text) return refuse(fmt::format("invalid type: {}, expected a string", v.what));
    file_.bearer = std::move(*v.text);
    return true;
  }
  bool open(bool array) {
    depth_ = 1;
    in_array_ = array;
    return true;
  }
  bool close() {
    for (Field f : {Field::version, Field::bearer}) {
      if (!seen(f)) return refuse(fmt::format("missing field `{}`", field_name(f)));
    }
    depth_ = 0;
    return true;
  }

  std::string_view bearer_field_;
  std::optional<std::string> error_;
  SecretFile file_;
  int depth_ = 0;
  bool in_array_ = false;
  size_t count_ = 0;
  Field current_ = Field::version;
  std::array<bool, 2> seen_{};
};

struct SecretKind {
  std::string_view label;
  size_t limit;
  std::string_view bearer_field;
  std::string_view parse_context;
  std::string_view unsupported;
};

constexpr SecretKind kServer{"local authentication", kServerSecretLimit, "server_bearer",
                             "parse local authentication file",
                             "unsupported local authentication format"};
constexpr SecretKind kLifecycle{"local lifecycle authentication", kLifecycleSecretLimit,
                                "lifecycle_bearer", "parse local lifecycle authentication file",
                                "unsupported local lifecycle authentication format"};

Result<BearerToken> read_bearer(const std::string& path, const SecretKind& kind) {
  std::string text = NOLT_TRY(nolt::read_private_file(path, kind.label, kind.limit));
  auto file = parse_secret_file(text, kind.bearer_field);
  if (!file)
    return std::unexpected(std::move(file).error().context(std::string(kind.parse_context)));
  if (file->format_version != 1) return nolt::fail(std::string(kind.unsupported));
  if (!is_bearer_token(file->bearer)) {
    return nolt::fail("{} must be a 43-character base64url token", kind.bearer_field);
  }
  return std::make_shared<const std::string>(std::move(file->bearer));
}

}  // namespace

Result<SecretFile> parse_secret_file(std::string_view text, std::string_view bearer_field) {
  SecretFileReader reader(bearer_field);
  json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  return reader.finish();
}

bool is_bearer_token(std::string_view text) {
  auto base64url = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  if (text.size() != 43) return false;
  for (char c : text) {
    if (!base64url(c)) return false;
  }
  // 32 bytes leave two unused low bits in the last character; canonical encodings zero them.
  return std::string_view("AEIMQUYcgkosw048").find(text.back()) != std::string_view::npos;
}

Result<BearerToken> read_server_bearer(const std::string& path) {
  return read_bearer(path, kServer);
}

Result<BearerToken> read_lifecycle_bearer(const std::string& path) {
  return read_bearer(path, kLifecycle);
}

Result<BearerPair> bearers_distinct(BearerToken server, BearerToken lifecycle) {
  if (constant_time_equal(*server, *lifecycle)) {
    return nolt::fail("local lifecycle credential must be distinct from the client credential");
  }
  return BearerPair{std::move(server), std::move(lifecycle)};
}

bool check_bearer_values(std::span<const std::string_view> values, std::string_view token) {
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  for (char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!v.starts_with(kScheme)) return false;
  return constant_time_equal(v.substr(kScheme.size()), token);
}

bool check_bearer_header(const boost::beast::http::fields& headers, std::string_view token) {
  std::vector<std::string_view> values;
  auto [begin, end] = headers.equal_range(boost::beast::http::field::authorization);
  for (auto it = begin; it != end; ++it)
    values.emplace_back(it->value().data(), it->value().size());
  return check_bearer_values(values, token);
}

bool check_bearer_metadata(const nolt::grpc::Metadata& metadata, std::string_view token) {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : metadata) {
    if (name == "authorization") values.push_back(value);
  }
  return check_bearer_values(values, token);
}

namespace {

nolt::grpc::Interceptor require_bearer(BearerToken token, std::string_view refusal) {
  return [token = std::move(token), refusal = std::string(refusal)](
             const nolt::grpc::GrpcCall& call) -> std::optional<nolt::Status> {
    if (check_bearer_metadata(call.metadata(), *token)) return std::nullopt;
    return nolt::Status(nolt::StatusCode::unauthenticated, refusal);
  };
}

}  // namespace

nolt::grpc::Interceptor require_server_bearer(BearerToken token) {
  return require_bearer(std::move(token), "authentication required");
}

nolt::grpc::Interceptor require_lifecycle_bearer(BearerToken token) {
  return require_bearer(std::move(token), "lifecycle authentication required");
}

http_transport::Layer local_auth(BearerToken server_bearer, ActivityTrackerRef tracker) {
  return [token = std::move(server_bearer), tracker = std::move(tracker)](
             http_transport::Request& req,
             const http_transport::Handler& next) -> asio::awaitable<http_transport::Response> {
    if (req.head.find(bhttp::field::origin) != req.head.end()) {
      co_return http_transport::no_store_refusal(http_transport::Response::text(
          bhttp::status::forbidden, "browser Origin is not allowed"));
    }
    if (!check_bearer_header(req.head, *token)) {
      co_return http_transport::no_store_refusal(
          http_transport::Response::text(bhttp::status::unauthorized, "authentication required"));
    }
    auto work = tracker->begin_work();
    co_return co_await next(req);
  };
}

}  // namespace nolt_server::local
