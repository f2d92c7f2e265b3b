// One reader and one writer for every JSON record of the local runtime.
//
// read_record<T>(text) decodes one JSON value into a record whose members are described by
// RecordTraits<T>: an object in any member order or an array of every member in table order.
// Unknown members are skipped (or refused when the record says so), a member given twice is
// refused, the first missing required member in table order is named, an optional member that is
// absent or null is none, integers must fit their width and carry no fraction or exponent, and
// only JSON white space may follow the value. Every failure is one message ending in
// " at line L column C". Skipped values are consumed with a depth counter, never by recursion,
// so input of any nesting depth is safe.
//
// The writer builds ordered JSON and prints it pretty (two-space indentation) or compact.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.h"

namespace nolt_local::json {

using nolt::Result;
using Json = nlohmann::ordered_json;

// One scalar event of the parser.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string } kind;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* string = nullptr;  // the parser's buffer; a slot may move from it
};

// "integer `5`", "string \"x\"", ... as type errors name what was found.
std::string describe(const Scalar& value);
nolt::Error invalid_type(std::string_view found, std::string_view expected);
nolt::Error invalid_value(std::string_view found, std::string_view expected);

class Frame;

// Where one JSON value goes. The defaults refuse with a type error naming expected().
class ValueSlot {
 public:
  virtual ~ValueSlot() = default;
  virtual std::string expected() const = 0;
  virtual Result<void> scalar(const Scalar& value);
  virtual Result<std::unique_ptr<Frame>> open(bool array);
};

// An open object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  // The slot for the value of member `name`, or nullptr to skip it.
  virtual Result<ValueSlot*> key(std::string_view name) = 0;
  // The slot for the next array element, or nullptr to skip it.
  virtual Result<ValueSlot*> element() = 0;
  virtual Result<void> close() = 0;
};

// Decodes `text` into `root`.
Result<void> read_value(std::string_view text, ValueSlot& root);

// --- Value kinds ---

template <typename V, typename = void>
struct JsonValue;  // static std::unique_ptr<ValueSlot> slot(V&)

template <typename V>
std::unique_ptr<ValueSlot> slot_for(V& dest) {
  return JsonValue<V>::slot(dest);
}

template <typename T>
struct FieldDef {
  std::string_view name;
  bool required;
  std::function<std::unique_ptr<ValueSlot>(T&)> slot;
};

template <typename T, typename M>
FieldDef<T> field(std::string_view name, M T::*member) {
  constexpr bool optional = requires(M m) {
    m.has_value();
    m.reset();
  };
  return {name, !optional, [member](T& t) { return slot_for(t.*member); }};
}

template <typename T>
struct RecordDef {
  std::string_view name;  // "RuntimeManifest": type errors say "struct RuntimeManifest"
  std::vector<FieldDef<T>> fields;
  bool refuse_unknown = false;
};

// Specialised per record: static const RecordDef<T>& def().
template <typename T>
struct RecordTraits;

template <typename T>
concept Record = requires {
  RecordTraits<T>::def();
};

// The reading rules shared by every record.
class RecordFrameBase : public Frame {
 public:
  RecordFrameBase(std::string_view name, std::vector<std::string_view> names,
                  std::vector<bool> required, bool refuse_unknown, bool array);
  Result<ValueSlot*> key(std::string_view name) override;
  Result<ValueSlot*> element() override;
  Result<void> close() override;

 protected:
  virtual std::unique_ptr<ValueSlot> make_slot(size_t index) = 0;

 private:
  std::string_view name_;
  std::vector<std::string_view> names_;
  std::vector<bool> required_;
  std::vector<bool> seen_;
  bool refuse_unknown_;
  bool array_;
  size_t count_ = 0;
  std::unique_ptr<ValueSlot> current_;
};

template <Record T>
class RecordFrame final : public RecordFrameBase {
 public:
  RecordFrame(T& dest, const RecordDef<T>& def, bool array)
      : RecordFrameBase(def.name, names(def), required(def), def.refuse_unknown, array),
        dest_(dest),
        def_(def) {}

 private:
  static std::vector<std::string_view> names(const RecordDef<T>& def) {
    std::vector<std::string_view> out;
    for (const auto& f : def.fields) out.push_back(f.name);
    return out;
  }
  static std::vector<bool> required(const RecordDef<T>& def) {
    std::vector<bool> out;
    for (const auto& f : def.fields) out.push_back(f.required);
    return out;
  }
  std::unique_ptr<ValueSlot> make_slot(size_t index) override {
    return def_.fields[index].slot(dest_);
  }
  T& dest_;
  const RecordDef<T>& def_;
};

template <Record T>
struct JsonValue<T> {
  struct Slot final : ValueSlot {
    explicit Slot(T& d) : dest(d) {}
    std::string expected() const override {
      return "struct " + std::string(RecordTraits<T>::def().name);
    }
    Result<std::unique_ptr<Frame>> open(bool array) override {
      return std::make_unique<RecordFrame<T>>(dest, RecordTraits<T>::def(), array);
    }
    T& dest;
  };
  static std::unique_ptr<ValueSlot> slot(T& dest) { return std::make_unique<Slot>(dest); }
};

// Unsigned integers of any width.
std::unique_ptr<ValueSlot> unsigned_slot(std::function<void(uint64_t)> store, uint64_t max,
                                         std::string_view name);
template <typename V>
struct JsonValue<V, std::enable_if_t<std::is_unsigned_v<V> && !std::is_same_v<V, bool>>> {
  static std::unique_ptr<ValueSlot> slot(V& dest) {
    constexpr std::string_view name = sizeof(V) == 1   ? "u8"
                                      : sizeof(V) == 2 ? "u16"
                                      : sizeof(V) == 4 ? "u32"
                                                       : "u64";
    return unsigned_slot([&dest](uint64_t v) { dest = static_cast<V>(v); },
                         std::numeric_limits<V>::max(), name);
  }
};

template <>
struct JsonValue<bool> {
  static std::unique_ptr<ValueSlot> slot(bool& dest);
};
template <>
struct JsonValue<std::string> {
  static std::unique_ptr<ValueSlot> slot(std::string& dest);
};

// A string checked by `parse`, which answers false for text it refuses; `expected` names the form
// ("a formatted UUID string").
std::unique_ptr<ValueSlot> parsed_string_slot(std::function<bool(const std::string&)> parse,
                                              std::string_view expected);

// The same for a value type with a parser that answers an optional.
template <typename V, typename Parse>
std::unique_ptr<ValueSlot> parsed_slot(V& dest, Parse parse, std::string_view expected) {
  return parsed_string_slot(
      [&dest, parse](const std::string& text) {
        auto v = parse(text);
        if (v) dest = *v;
        return v.has_value();
      },
      expected);
}

template <typename V>
struct JsonValue<std::optional<V>> {
  struct Slot final : ValueSlot {
    explicit Slot(std::optional<V>& d) : dest(d) {}
    std::string expected() const override {
      V probe{};
      return slot_for(probe)->expected();
    }
    Result<void> scalar(const Scalar& value) override {
      if (value.kind == Scalar::Kind::null) {
        dest.reset();
        return {};
      }
      dest.emplace();
      return slot_for(*dest)->scalar(value);
    }
    Result<std::unique_ptr<Frame>> open(bool array) override {
      dest.emplace();
      return slot_for(*dest)->open(array);
    }
    std::optional<V>& dest;
  };
  static std::unique_ptr<ValueSlot> slot(std::optional<V>& dest) {
    return std::make_unique<Slot>(dest);
  }
};

template <typename V>
struct JsonValue<std::vector<V>> {
  struct ElementFrame final : Frame {
    explicit ElementFrame(std::vector<V>& d) : dest(d) {}
    Result<ValueSlot*> key(std::string_view) override { return nolt::fail("unexpected key"); }
    Result<ValueSlot*> element() override {
      current = slot_for(dest.emplace_back());
      return current.get();
    }
    Result<void> close() override { return {}; }
    std::vector<V>& dest;
    std::unique_ptr<ValueSlot> current;
  };
  struct Slot final : ValueSlot {
    explicit Slot(std::vector<V>& d) : dest(d) {}
    std::string expected() const override { return "a sequence"; }
    Result<std::unique_ptr<Frame>> open(bool array) override {
      if (!array) return std::unexpected(invalid_type("map", expected()));
      dest.clear();
      return std::make_unique<ElementFrame>(dest);
    }
    std::vector<V>& dest;
  };
  static std::unique_ptr<ValueSlot> slot(std::vector<V>& dest) {
    return std::make_unique<Slot>(dest);
  }
};

// A map keyed by member name; a key given twice keeps its last value.
template <typename V>
struct JsonValue<std::map<std::string, V>> {
  struct MemberFrame final : Frame {
    explicit MemberFrame(std::map<std::string, V>& d) : dest(d) {}
    Result<ValueSlot*> key(std::string_view name) override {
      V& v = dest[std::string(name)];
      v = V{};
      current = slot_for(v);
      return current.get();
    }
    Result<ValueSlot*> element() override { return nolt::fail("unexpected element"); }
    Result<void> close() override { return {}; }
    std::map<std::string, V>& dest;
    std::unique_ptr<ValueSlot> current;
  };
  struct Slot final : ValueSlot {
    explicit Slot(std::map<std::string, V>& d) : dest(d) {}
    std::string expected() const override { return "a map"; }
    Result<std::unique_ptr<Frame>> open(bool array) override {
      if (array) return std::unexpected(invalid_type("sequence", expected()));
      dest.clear();
      return std::make_unique<MemberFrame>(dest);
    }
    std::map<std::string, V>& dest;
  };
  static std::unique_ptr<ValueSlot> slot(std::map<std::string, V>& dest) {
    return std::make_unique<Slot>(dest);
  }
};

// A string naming one of `names` (a unit enum); the index is stored.
std::unique_ptr<ValueSlot> variant_slot(std::function<void(size_t)> store,
                                        std::vector<std::string_view> names);

template <Record T>
Result<T> read_record(std::string_view text) {
  T value{};
  auto slot = slot_for(value);
  NOLT_TRY(read_value(text, *slot));
  return value;
}

// --- Writing ---

// A path as a JSON string: "path contains invalid UTF-8 characters" when it cannot be one.
Result<Json> path_json(const std::string& path);
template <typename V>
Json optional_json(const std::optional<V>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Two-space indentation, ": " after names, [] and {} for empty containers; no final newline.
std::string pretty(const Json& value);
std::string compact(const Json& value);

}  // namespace nolt_local::json
