/*
 * Decodes JSON text into typed destinations in one pass, without building a document tree.
 * read_value lets nlohmann's SAX parser pull bytes through a CountingIterator, which moves a
 * shared Cursor, and send its events to a Driver. The Driver gets a ValueSlot for each value it
 * does not skip, from the root or the innermost open Frame; the slot checks and stores a scalar or
 * opens a further Frame. A refusal travels back as false, which stops the parser, and its message
 * gets the cursor's line and column. Slots write straight to their destinations, so a failed read
 * can leave them partly filled.
 */
#include "local-runtime/src/json_record.h"

#include <cmath>
#include <iterator>

#include "common/core/escape.h"
#include "common/core/utf8.h"

namespace nolt_local::json {
namespace {

using nolt::Error;

struct Position {
  size_t line = 1;
  size_t column = 0;
};

// The text being read and how far the parser has taken it.
struct Cursor {
  const char* at;
  const char* end;
  Position pos;
  Position before_last;  // the position before the last byte taken

  // The column counts bytes taken on the current line, not characters, so an error message points
  // at the last byte consumed. Right after a newline the position is the next line, column 0.
  void take() {
    before_last = pos;
    if (*at == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
    ++at;
  }
};

// Hands the parser one byte at a time so that the cursor knows the line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(Cursor* c, const char* fixed) : cursor_(c), fixed_(fixed) {}
  // Copies of the iterator share one cursor, so advancing one advances them all; the text can be
  // walked once.
  reference operator*() const { return *cursor_->at; }
  CountingIterator& operator++() {
    cursor_->take();
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality compares addresses: the reading iterator answers with the cursor's place, the end
  // iterator with its fixed one. For a null, empty text fixed_ is null too, and both sides fall
  // back to the cursor and still compare equal.
  bool operator==(const CountingIterator& o) const { return where() == o.where(); }

 private:
  const char* where() const { return fixed_ != nullptr ? fixed_ : cursor_->at; }
  Cursor* cursor_ = nullptr;
  const char* fixed_ = nullptr;  // set for the end iterator
};

std::string with_position(const std::string& message, Position p) {
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

// The parser's events, routed to the frames of the record being read.
class Driver {
 public:
  Driver(Cursor& cursor, ValueSlot& root) : cursor_(cursor), root_(root) {}

  std::optional<std::string> error;

  bool null() { return scalar(Scalar{Scalar::Kind::null}); }
  bool boolean(bool v) { return scalar(Scalar{Scalar::Kind::boolean, v}); }
  // A number is reported once the parser has read the byte after it.
  bool number_integer(int64_t v) {
    Scalar s{Scalar::Kind::integer};
    s.integer = v;
    return scalar(s, true);
  }
  // nlohmann reports integers without a minus sign here and those with one as number_integer. An
  // integer too large for 64 bits arrives as number_float, so an unsigned slot refuses it by type.
  bool number_unsigned(uint64_t v) {
    Scalar s{Scalar::Kind::unsigned_integer};
    s.unsigned_integer = v;
    return scalar(s, true);
  }
  bool number_float(double v, const std::string&) {
    Scalar s{Scalar::Kind::floating};
    s.floating = v;
    return scalar(s, true);
  }
  bool string(std::string& v) {
    Scalar s{Scalar::Kind::string};
    s.string = &v;
    return scalar(s);
  }
  // The SAX interface demands this handler, though JSON text has no binary values.
  bool binary(nlohmann::json::binary_t&) { return refuse("binary values are not JSON"); }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The name picks the slot, and the value event that follows uses it. A null slot is kept in
  // pending_ as well and means that the value is to be skipped. The stack cannot be empty here, as
  // an object that is not skipped has pushed its frame.
  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    auto slot = stack_.back()->key(name);
    if (!slot) return refuse(slot.error().to_string());
    pending_ = *slot;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return refuse("EOF while parsing a value");
    }
    // Without the library's "[json.exception.parse_error.101] parse error at line 1, column 2: ".
    if (size_t p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return refuse(std::string(what));
  }

 private:
  // The slot for the value that starts now; nullptr when it is skipped.
  Result<ValueSlot*> next_slot() {
    if (stack_.empty()) return &root_;
    Frame& top = *stack_.back();
    if (in_array_.back()) return top.element();
    // Clearing pending_ as it is used keeps a slot from serving a second value; the frame destroys
    // that slot when the next key arrives.
    return std::exchange(pending_, nullptr);
  }

  bool scalar(const Scalar& value, bool number = false) {
    if (skip_depth_ > 0) return true;
    auto slot = next_slot();
    if (!slot) return refuse(slot.error().to_string(), number);
    if (*slot == nullptr) return true;
    if (auto r = (*slot)->scalar(value); !r) return refuse(r.error().to_string(), number);
    return true;
  }

  // A container without a slot pushes no frame and is only counted. Skipping [[1],2] takes
  // skip_depth_ through 1, 2, 1 and 0, and while it is above 0 scalars and keys are ignored.
  bool open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    auto slot = next_slot();
    if (!slot) return refuse(slot.error().to_string());
    if (*slot == nullptr) {
      skip_depth_ = 1;
      return true;
    }
    auto frame = (*slot)->open(array);
    if (!frame) return refuse(frame.error().to_string());
    stack_.push_back(std::move(*frame));
    in_array_.push_back(array);
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // The frame is closed before it is popped because closing can still fail, for example on a
    // missing required member. The position reported is then that of the closing bracket.
    if (auto r = stack_.back()->close(); !r) return refuse(r.error().to_string());
    stack_.pop_back();
    in_array_.pop_back();
    return true;
  }

  // The first message wins. The result is false so that handlers can return it directly to stop
  // the parser. For a number the position before the last byte is used: in {"a":5} the brace at
  // column 7 has been read when 5 is reported, so an error names column 6.
  bool refuse(std::string message, bool number = false) {
    if (!error) error = with_position(message, number ? cursor_.before_last : cursor_.pos);
    return false;
  }

  Cursor& cursor_;
  ValueSlot& root_;
  // stack_ and in_array_ grow and shrink together, one entry for each open container that is not
  // skipped.
  std::vector<std::unique_ptr<Frame>> stack_;
  std::vector<bool> in_array_;
  ValueSlot* pending_ = nullptr;
  size_t skip_depth_ = 0;
};

// The text completes a message after "expected ": two names give `a` or `b`, three give one of
// `a`, `b`, `c`.
std::string join_names(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// A whole number such as 5.0 is formatted as "5", so ".0" is added to keep it from looking like an
// integer. Text with a point or exponent stays as it is, and so do infinities and NaN.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string quote(const std::string& s) {
  return '"' + nolt::escapers::backslash_quote(s) + '"';
}

class BoolSlot final : public ValueSlot {
 public:
  explicit BoolSlot(bool& d) : dest_(d) {}
  std::string expected() const override { return "a boolean"; }
  // Kinds that a slot does not take go to the base class, which builds the type error from
  // expected(). The other slots here do the same.
  Result<void> scalar(const Scalar& v) override {
    if (v.kind != Scalar::Kind::boolean) return ValueSlot::scalar(v);
    dest_ = v.boolean;
    return {};
  }

 private:
  bool& dest_;
};

class StringSlot final : public ValueSlot {
 public:
  explicit StringSlot(std::string& d) : dest_(d) {}
  std::string expected() const override { return "a string"; }
  Result<void> scalar(const Scalar& v) override {
    if (v.kind != Scalar::Kind::string) return ValueSlot::scalar(v);
    // Moving empties the parser's buffer and saves a copy; the parser refills it for its next
    // string.
    dest_ = std::move(*v.string);
    return {};
  }

 private:
  std::string& dest_;
};

class UnsignedSlot final : public ValueSlot {
 public:
  UnsignedSlot(std::function<void(uint64_t)> store, uint64_t max, std::string_view name)
      : store_(std::move(store)), max_(max), name_(name) {}
  std::string expected() const override { return std::string(name_); }
  Result<void> scalar(const Scalar& v) override {
    // Negative numbers must be caught before the cast below: -1 would become the largest 64-bit
    // value and pass the limit of a u64. The signed kind still has to be accepted after this,
    // since "-0" arrives as integer 0.
    if (v.kind == Scalar::Kind::integer && v.integer < 0) {
      return std::unexpected(invalid_value(describe(v), name_));
    }
    if (v.kind != Scalar::Kind::unsigned_integer && v.kind != Scalar::Kind::integer) {
      return ValueSlot::scalar(v);
    }
    uint64_t n =
        v.kind == Scalar::Kind::integer ? static_cast<uint64_t>(v.integer) : v.unsigned_integer;
    // The limit is tested before store_ narrows the number. With a maximum of 255, 255 is stored
    // and 256 gives "invalid value: integer `256`, expected u8".
    if (n > max_) return std::unexpected(invalid_value(describe(v), name_));
    store_(n);
    return {};
  }

 private:
  std::function<void(uint64_t)> store_;
  uint64_t max_;
  std::string_view name_;
};

class ParsedStringSlot final : public ValueSlot {
 public:
  ParsedStringSlot(std::function<bool(const std::string&)> parse, std::string_view expected)
      : parse_(std::move(parse)), expected_(expected) {}
  std::string expected() const override { return std::string(expected_); }
  Result<void> scalar(const Scalar& v) override {
    if (v.kind != Scalar::Kind::string) return ValueSlot::scalar(v);
    // parse_ both checks the text and stores the result; false turns into an invalid value error
    // that quotes the text.
    if (!parse_(*v.string)) return std::unexpected(invalid_value(describe(v), expected_));
    return {};
  }

 private:
  std::function<bool(const std::string&)> parse_;
  std::string_view expected_;
};

class VariantSlot final : public ValueSlot {
 public:
  VariantSlot(std::function<void(size_t)> store, std::vector<std::string_view> names)
      : store_(std::move(store)), names_(std::move(names)) {}
  std::string expected() const override { return "variant identifier"; }
  Result<void> scalar(const Scalar& v) override {
    if (v.kind != Scalar::Kind::string) return ValueSlot::scalar(v);
    // The match is exact, including case, and what gets stored is the position in names_, so the
    // order of names must agree with what store_ makes of the index.
    for (size_t i = 0; i < names_.size(); ++i) {
      if (*v.string == names_[i]) {
        store_(i);
        return {};
      }
    }
    return nolt::fail("unknown variant `{}`, expected {}", *v.string, join_names(names_));
  }

 private:
  std::function<void(size_t)> store_;
  std::vector<std::string_view> names_;
};

}  // namespace

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case Scalar::Kind::integer:
      return fmt::format("integer `{}`", v.integer);
    case Scalar::Kind::unsigned_integer:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case Scalar::Kind::floating:
      return fmt::format("floating point `{}`", float_text(v.floating));
    case Scalar::Kind::string:
      return "string " + quote(*v.string);
  }
  return "value";
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

// These two defaults refuse everything, so a slot overrides just the forms it accepts.
Result<void> ValueSlot::scalar(const Scalar& value) {
  return std::unexpected(invalid_type(describe(value), expected()));
}
Result<std::unique_ptr<Frame>> ValueSlot::open(bool array) {
  return std::unexpected(invalid_type(array ? "sequence" : "map", expected()));
}

// seen_ is sized from the member names_, not the parameter, which has been moved from by then.
// This relies on names_ being declared before seen_.
RecordFrameBase::RecordFrameBase(std::string_view name, std::vector<std::string_view> names,
                                 std::vector<bool> required, bool refuse_unknown, bool array)
    : name_(name),
      names_(std::move(names)),
      required_(std::move(required)),
      seen_(names_.size(), false),
      refuse_unknown_(refuse_unknown),
      array_(array) {}

Result<ValueSlot*> RecordFrameBase::key(std::string_view name) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != name) continue;
    if (seen_[i]) return nolt::fail("duplicate field `{}`", name);
    seen_[i] = true;
    // The frame owns the slot and hands out a plain pointer, valid until the next key or element
    // replaces current_.
    current_ = make_slot(i);
    return current_.get();
  }
  if (refuse_unknown_)
    return nolt::fail("unknown field `{}`, expected {}", name, join_names(names_));
  return nullptr;
}

// In array form the position selects the field, so reordering a record's field table changes which
// values such arrays fill.
Result<ValueSlot*> RecordFrameBase::element() {
  if (count_ >= names_.size()) return nolt::fail("trailing characters");
  seen_[count_] = true;
  current_ = make_slot(count_++);
  return current_.get();
}

Result<void> RecordFrameBase::close() {
  if (array_) {
    // The array form needs an element for optional members too, given as null when there is no
    // value. The object form below checks just the required ones.
    if (count_ < names_.size()) {
      return nolt::fail("invalid length {}, expected struct {} with {} elements", count_, name_,
                        names_.size());
    }
    return {};
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    if (required_[i] && !seen_[i]) return nolt::fail("missing field `{}`", names_[i]);
  }
  return {};
}

Result<void> read_value(std::string_view text, ValueSlot& root) {
  Cursor cursor{text.data(), text.data() + text.size(), {}, {}};
  Driver driver(cursor, root);
  // The last argument turns off the parser's own check for the end of input, which leaves what
  // follows the value to the loop below.
  bool ok = nlohmann::json::sax_parse(CountingIterator(&cursor, nullptr),
                                      CountingIterator(&cursor, cursor.end), &driver,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok || driver.error) {
    return nolt::fail("{}", driver.error.value_or("invalid JSON"));
  }
  while (cursor.at != cursor.end) {
    char c = *cursor.at;
    // The byte is taken before it is reported so that the column includes it: for "{} x" the error
    // names column 4.
    cursor.take();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return nolt::fail("{}", with_position("trailing characters", cursor.pos));
    }
  }
  return {};
}

std::unique_ptr<ValueSlot> JsonValue<bool>::slot(bool& dest) {
  return std::make_unique<BoolSlot>(dest);
}
std::unique_ptr<ValueSlot> JsonValue<std::string>::slot(std::string& dest) {
  return std::make_unique<StringSlot>(dest);
}
// The store callback may hold a reference to the destination, as JsonValue's does, so the
// destination must outlive the slot. The name is kept as a view and must outlive it too.
std::unique_ptr<ValueSlot> unsigned_slot(std::function<void(uint64_t)> store, uint64_t max,
                                         std::string_view name) {
  return std::make_unique<UnsignedSlot>(std::move(store), max, name);
}
std::unique_ptr<ValueSlot> parsed_string_slot(std::function<bool(const std::string&)> parse,
                                              std::string_view expected) {
  return std::make_unique<ParsedStringSlot>(std::move(parse), expected);
}
std::unique_ptr<ValueSlot> variant_slot(std::function<void(size_t)> store,
                                        std::vector<std::string_view> names) {
  return std::make_unique<VariantSlot>(std::move(store), std::move(names));
}

// Checking here turns a bad path into an ordinary error; nlohmann's dump would throw on a string
// that is not valid UTF-8.
Result<Json> path_json(const std::string& path) {
  if (!nolt::utf8::is_valid(path)) return nolt::fail("path contains invalid UTF-8 characters");
  return Json(path);
}

// Members print in the order they were inserted, because Json is ordered_json.
std::string pretty(const Json& value) {
  return value.dump(2);
}
std::string compact(const Json& value) {
  return value.dump();
}

}  // namespace nolt_local::json
