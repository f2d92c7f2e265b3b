// Bound statement parameters. Every value travels as a $n parameter with an explicit type, never
// inside the statement text; arrays are sent as array literals whose every element is quoted and
// escaped, with real NULL elements.
//
//   auto p = Params::of(project_id, int64_t{7}, std::optional<int64_t>{});
//   p.add(text_array(run_ids));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace nolt_server::pg {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid boolean = 16, int8 = 20, int2 = 21, int4 = 23, text = 25, float8 = 701,
                     varchar = 1043, bpchar = 1042, name = 19, unknown = 705, numeric = 1700,
                     text_array = 1009, int8_array = 1016;
}

// A value with its type, as sent: text form, or nullopt for NULL.
struct Param {
  Oid type;
  std::optional<std::string> text;
};

// The array literals: {"a","b\"c",NULL}. Each element is quoted, so commas, braces, blanks and
// the word NULL stay data.
Param text_array(std::span<const std::string> values);
Param text_array(std::span<const std::optional<std::string>> values);
Param bigint_array(std::span<const int64_t> values);
Param bigint_array(std::span<const std::optional<int64_t>> values);

class Params {
 public:
  template <typename... Args>
  static Params of(Args&&... args) {
    Params p;
    (p.add(std::forward<Args>(args)), ...);
    return p;
  }

  Params& add(Param p);
  Params& add(std::string_view v) { return add(Param{oid::text, std::string(v)}); }
  Params& add(const std::string& v) { return add(std::string_view(v)); }
  Params& add(const char* v) { return add(std::string_view(v)); }
  Params& add(int64_t v) { return add(Param{oid::int8, std::to_string(v)}); }
  Params& add(int32_t v) { return add(Param{oid::int4, std::to_string(v)}); }
  Params& add(bool v) { return add(Param{oid::boolean, v ? "t" : "f"}); }
  // Double precision, in the shortest text that reads back as the same value.
  Params& add(double v);
  template <typename T>
  Params& add(const std::optional<T>& v) {
    if (v) return add(*v);
    Params typed;
    typed.add(T{});
    return add(Param{typed.params_.front().type, std::nullopt});
  }

  size_t size() const { return params_.size(); }
  const std::vector<Param>& items() const { return params_; }
  // Text cannot hold byte 0 (libpq would cut the value there); such a value is refused.
  nolt::Result<void> check() const;

 private:
  std::vector<Param> params_;
};

}  // namespace nolt_server::pg
