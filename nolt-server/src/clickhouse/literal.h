// Values bound into ClickHouse statements. Every value from outside reaches a statement through
// `bind`, which replaces each `?` placeholder (outside quoted text) with a literal written by this
// one escaper, so no value can change what a statement does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/error.h"

namespace nolt_server::clickhouse {

struct Value {
  using Strings = std::vector<std::string>;
  using Ints = std::vector<int64_t>;
  std::variant<std::string, int64_t, uint64_t, double, bool, Strings, Ints> v;

  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(uint64_t u) : v(u) {}
  Value(double d) : v(d) {}
  Value(bool b) : v(b) {}
  Value(Strings s) : v(std::move(s)) {}
  Value(Ints i) : v(std::move(i)) {}
};

// A single-quoted string literal: backslash and quote escaped, control bytes and bytes that are
// not part of valid UTF-8 written as escapes.
std::string quote_string(std::string_view raw);
std::string literal(const Value& value);

// "?, ?, ?": one placeholder per value, for IN lists.
std::string placeholder_list(size_t count);

// Replaces the placeholders in order; the number of values must match the number of `?`. Each
// literal stays tokens of its own (a space is put where it would fuse with its neighbours, as
// "-" with "-5"). A statement with a comment (-- or /* */) is refused: what is quoted after one
// is not this scanner's to tell.
nolt::Result<std::string> bind(std::string_view sql, const std::vector<Value>& values);

}  // namespace nolt_server::clickhouse
