#include "nolt-server/src/pg/params.h"

#include <fmt/format.h>

#include "common/core/escape.h"

namespace nolt_server::pg {
namespace {

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  nolt::escapers::backslash_quote.append(out, v);
  out += '"';
}

template <typename T, typename Append>
Param array_literal(Oid type, std::span<const T> values, Append append) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append(out, values[i]);
  }
  out += '}';
  return Param{type, std::move(out)};
}

}  // namespace

Param text_array(std::span<const std::string> values) {
  return array_literal(oid::text_array, values,
                       [](std::string& out, const std::string& v) { append_quoted(out, v); });
}

Param text_array(std::span<const std::optional<std::string>> values) {
  return array_literal(oid::text_array, values,
                       [](std::string& out, const std::optional<std::string>& v) {
                         if (v)
                           append_quoted(out, *v);
                         else
                           out += "NULL";
                       });
}

Param bigint_array(std::span<const int64_t> values) {
  return array_literal(oid::int8_array, values,
                       [](std::string& out, int64_t v) { out += std::to_string(v); });
}

Param bigint_array(std::span<const std::optional<int64_t>> values) {
  return array_literal(oid::int8_array, values,
                       [](std::string& out, const std::optional<int64_t>& v) {
                         out += v ? std::to_string(*v) : "NULL";
                       });
}

Params& Params::add(double v) {
  return add(Param{oid::float8, fmt::format("{}", v)});
}

Params& Params::add(Param p) {
  params_.push_back(std::move(p));
  return *this;
}

nolt::Result<void> Params::check() const {
  for (size_t i = 0; i < params_.size(); ++i) {
    const auto& text = params_[i].text;
    if (text && text->find('\0') != std::string::npos) {
      return std::unexpected(nolt::Error(
          fmt::format("parameter ${} holds a NUL byte, which PostgreSQL text cannot store", i + 1),
          nolt::ErrorKind::invalid_data));
    }
  }
  return {};
}

}  // namespace nolt_server::pg
