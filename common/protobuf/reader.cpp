#include "common/protobuf/reader.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "common/core/utf8.h"
#include "common/protobuf/message_plan.h"

namespace nolt::protobuf {

namespace {

using Byte = std::uint8_t;
using Kind = FieldPlan::Kind;

// Nesting budget of a top-level message: each embedded message and each skipped group spends one.
constexpr int kNestingBudget = 100;

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const Byte* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Short tails are read as overlapping words rather than byte by byte.
bool is_ascii(const Byte* data, std::size_t size) {
  if (size >= 8) {
    std::size_t i = 0;
    for (; size - i >= 16; i += 16) {
      if ((load_word(data + i) | load_word(data + i + 8)) & kHighBits) return false;
    }
    // Under 16 bytes are left: the last two words, overlapping checked ones, cover them.
    const std::size_t from = size >= 16 ? size - 16 : 0;
    return !((load_word(data + from) | load_word(data + size - 8)) & kHighBits);
  }
  if (size >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + size - 4, 4);
    return !((a | b) & 0x80808080u);
  }
  return size == 0 || !((data[0] | data[size / 2] | data[size - 1]) & 0x80);
}

// Text is mostly ASCII: check that first, and only otherwise decode strictly, skipping ASCII
// eight bytes at a time.
bool is_utf8(const Byte* data, std::size_t size) {
  if (is_ascii(data, size)) return true;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8 && !(load_word(data + i) & kHighBits)) {
      i += 8;
      continue;
    }
    if (utf8::decode(text, i) < 0) return false;
  }
  return true;
}

// Discards what the walker reports: the checking pass.
struct NullSink {
  void varint(const FieldPlan&, std::uint32_t, std::uint64_t) {}
  void fixed(const FieldPlan&, std::uint32_t, WireType, const Byte*, std::size_t) {}
  void bytes(const FieldPlan&, std::uint32_t, const Byte*, std::size_t) {}
  std::size_t open(const FieldPlan&, std::uint32_t) { return 0; }
  void close(std::size_t) {}
  std::size_t open_packed(std::uint32_t) { return 0; }
  void close_packed(std::size_t) {}
  void packed_varint(const FieldPlan&, std::uint64_t) {}
  void packed_fixed(const FieldPlan&, const Byte*, std::size_t) {}
};

// Stores each field into the message as the walk reaches it: the one pass of a filled type
// (filled_types.h). A failure leaves the message partly filled, which the caller discards.
class FillSink {
 public:
  explicit FillSink(google::protobuf::Message& top) : current_(&top) {}

  void varint(const FieldPlan& f, std::uint32_t, std::uint64_t v) { f.store.varint(*current_, v); }
  void fixed(const FieldPlan& f, std::uint32_t, WireType, const Byte* p, std::size_t) {
    f.store.fixed(*current_, p);
  }
  void bytes(const FieldPlan& f, std::uint32_t, const Byte* p, std::size_t n) {
    f.store.bytes(*current_, {reinterpret_cast<const char*>(p), n});
  }
  google::protobuf::Message* open(const FieldPlan& f, std::uint32_t) {
    google::protobuf::Message* parent = current_;
    current_ = &f.store.open(*parent);
    return parent;
  }
  void close(google::protobuf::Message* parent) { current_ = parent; }
  std::size_t open_packed(std::uint32_t) { return 0; }
  void close_packed(std::size_t) {}
  void packed_varint(const FieldPlan& f, std::uint64_t v) { f.store.varint(*current_, v); }
  void packed_fixed(const FieldPlan& f, const Byte* p, std::size_t n) {
    const std::size_t width = f.kind == Kind::fixed32 ? 4 : 8;
    for (std::size_t i = 0; i < n; i += width) f.store.fixed(*current_, p + i);
  }

 private:
  google::protobuf::Message* current_;
};

// Writes the known fields back in the form libprotobuf's parser always takes: minimal keys and
// lengths, unknown fields dropped. Used only for inputs the parser would refuse or keep extra
// data from, which well-behaved peers never send.
class RewriteSink {
 public:
  void varint(const FieldPlan&, std::uint32_t number, std::uint64_t v) {
    key(number, WireType::varint);
    put_varint(v);
  }
  void fixed(const FieldPlan&, std::uint32_t number, WireType type, const Byte* p, std::size_t n) {
    key(number, type);
    raw(p, n);
  }
  void bytes(const FieldPlan&, std::uint32_t number, const Byte* p, std::size_t n) {
    key(number, WireType::length_delimited);
    put_varint(n);
    raw(p, n);
  }
  std::size_t open(const FieldPlan&, std::uint32_t number) { return open_packed(number); }
  void close(std::size_t mark) { close_packed(mark); }
  std::size_t open_packed(std::uint32_t number) {
    key(number, WireType::length_delimited);
    return out_.size();
  }
  void close_packed(std::size_t mark) {
    char prefix[10];
    const std::size_t n = encode_varint(out_.size() - mark, prefix);
    out_.insert(mark, prefix, n);
  }
  void packed_varint(const FieldPlan&, std::uint64_t v) { put_varint(v); }
  void packed_fixed(const FieldPlan&, const Byte* p, std::size_t n) { raw(p, n); }

  const std::string& out() const { return out_; }

 private:
  void raw(const Byte* p, std::size_t n) { out_.append(reinterpret_cast<const char*>(p), n); }
  static std::size_t encode_varint(std::uint64_t v, char* buf) {
    std::size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    return n;
  }
  void put_varint(std::uint64_t v) {
    char buf[10];
    out_.append(buf, encode_varint(v, buf));
  }
  void key(std::uint32_t number, WireType type) {
    put_varint((std::uint64_t{number} << 3) | static_cast<std::uint64_t>(type));
  }

  std::string out_;
};

// Walks a message's bytes under its plan, reporting every known field to the sink. Every read is
// bounded by the end of the whole input; an embedded message's length is a limit its content
// must end on exactly ("delimited length exceeded" otherwise).
template <typename Sink>
class Walker {
 public:
  Walker(const Byte* end, Sink& sink) : end_(end), sink_(sink) {}

  bool run(const MessagePlan& plan, const Byte* begin) {
    return fields(plan, begin, end_, kNestingBudget) != nullptr;
  }
  // Set when the input holds unknown fields, or a key or length longer than five bytes, which
  // libprotobuf's parser keeps or refuses.
  bool needs_rewrite() const { return needs_rewrite_; }
  DecodeError take_error() { return std::move(error_); }

 private:
  template <typename... Args>
  [[gnu::cold, gnu::noinline]] std::nullptr_t fail(fmt::format_string<Args...> f, Args&&... args) {
    error_.description = fmt::format(f, std::forward<Args>(args)...);
    return nullptr;
  }
  [[gnu::cold]] std::nullptr_t underflow() { return fail("buffer underflow"); }
  std::size_t left(const Byte* p) const { return static_cast<std::size_t>(end_ - p); }

  const Byte* read_varint(const Byte* p, std::uint64_t& v) {
    if (p < end_ && *p < 0x80) {
      v = *p;
      return p + 1;
    }
    return read_varint_slow(p, v);
  }

  // With ten bytes left no byte of the varint needs a bounds check of its own.
  const Byte* read_varint_slow(const Byte* p, std::uint64_t& v) {
    return left(p) >= 10 ? decode_varint<false>(p, v) : decode_varint<true>(p, v);
  }

  template <bool kBounded>
  const Byte* decode_varint(const Byte* p, std::uint64_t& v) {
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (kBounded && i >= left(p)) return underflow();
      const Byte b = p[i];
      if (i == 9 && b > 1) break;
      r |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        v = r;
        return p + i + 1;
      }
    }
    return fail("invalid varint");
  }

  const Byte* read_key(const Byte* p, std::uint32_t& number, WireType& type) {
    std::uint64_t key;
    const Byte* q = read_varint(p, key);
    if (!q) return nullptr;
    if (q - p > 5) needs_rewrite_ = true;
    if (key > UINT32_MAX) return fail("invalid key value: {}", key);
    const unsigned wire = key & 7;
    if (wire > 5) return fail("invalid wire type value: {}", wire);
    number = static_cast<std::uint32_t>(key >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    type = static_cast<WireType>(wire);
    return q;
  }

  const Byte* read_length(const Byte* p, std::uint64_t& len) {
    const Byte* q = read_varint(p, len);
    if (!q) return nullptr;
    if (q - p > 5) needs_rewrite_ = true;
    if (len > left(q)) return underflow();
    return q;
  }

  const Byte* fields(const MessagePlan& m, const Byte* p, const Byte* limit, int budget) {
    while (p < limit) {
      const FieldPlan* f;
      std::uint32_t number;
      if (*p < 0x80 && (number = m.one_byte_keys[*p]) != 0) {
        // The key of a known field in its element wire type: nothing left to check.
        f = &m.fields[number];
        ++p;
      } else {
        WireType type;
        p = read_key(p, number, type);
        if (!p) return nullptr;
        f = m.find(number);
        if (!f) {
          needs_rewrite_ = true;
          p = skip(number, type, p, budget);
          if (!p) return nullptr;
          continue;
        }
        if (type != f->wire) {
          p = other_wire(*f, number, type, p);
          if (!p) return failed_in(m, *f);
          continue;
        }
      }
      p = content(*f, number, p, budget);
      if (!p) return failed_in(m, *f);
    }
    return p;
  }

  [[gnu::cold]] std::nullptr_t failed_in(const MessagePlan& m, const FieldPlan& f) {
    if (!m.map_entry) error_.path.push_back({m.name, f.path_name});
    return nullptr;
  }

  // A known field under a key of another wire type than its element's: packed, or refused.
  const Byte* other_wire(const FieldPlan& f, std::uint32_t number, WireType type, const Byte* p) {
    if (f.packable && type == WireType::length_delimited) return packed(f, number, p);
    return fail("invalid wire type: {} (expected {})", wire_type_name(type),
                wire_type_name(f.wire));
  }

  // A field's content after a key of its element wire type. Inlined into the loop of fields,
  // its one caller; embedded messages go out of line.
  [[gnu::always_inline]] const Byte* content(const FieldPlan& f, std::uint32_t number,
                                             const Byte* p, int budget) {
    switch (f.kind) {
      case Kind::varint: {
        std::uint64_t v;
        p = read_varint(p, v);
        if (p) sink_.varint(f, number, v);
        return p;
      }
      case Kind::fixed32:
      case Kind::fixed64: {
        const std::size_t n = f.kind == Kind::fixed32 ? 4 : 8;
        if (left(p) < n) return underflow();
        sink_.fixed(f, number, f.wire, p, n);
        return p + n;
      }
      case Kind::string:
      case Kind::bytes: {
        std::uint64_t len;
        p = read_length(p, len);
        if (!p) return nullptr;
        if (f.kind == Kind::string && !is_utf8(p, len)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        sink_.bytes(f, number, p, len);
        return p + len;
      }
      case Kind::message:
        return embedded(f, number, p, budget);
      case Kind::unknown:  // no key leads here: plans give unknown fields no entry
        break;
    }
    return fail("field {} has no decoding", number);
  }

  [[gnu::noinline]] const Byte* embedded(const FieldPlan& f, std::uint32_t number, const Byte* p,
                                         int budget) {
    std::uint64_t len;
    p = read_length(p, len);
    if (!p) return nullptr;
    if (budget == 0) return fail("recursion limit reached");
    const Byte* limit = p + len;
    const auto mark = sink_.open(f, number);
    p = fields(*f.sub, p, limit, budget - 1);
    if (!p) return nullptr;
    if (p != limit) return fail("delimited length exceeded");
    sink_.close(mark);
    return p;
  }

  const Byte* packed(const FieldPlan& f, std::uint32_t number, const Byte* p) {
    std::uint64_t len;
    p = read_length(p, len);
    if (!p) return nullptr;
    const Byte* limit = p + len;
    const std::size_t mark = sink_.open_packed(number);
    if (f.kind == Kind::varint) {
      while (p < limit) {
        std::uint64_t v;
        p = read_varint(p, v);
        if (!p) return nullptr;
        sink_.packed_varint(f, v);
      }
    } else {
      // Element by element the last read either runs off the input or past the limit.
      const std::size_t width = f.kind == Kind::fixed32 ? 4 : 8;
      const std::size_t span = (len + width - 1) / width * width;
      if (span > left(p)) return underflow();
      if (span != len) return fail("delimited length exceeded");
      sink_.packed_fixed(f, p, len);
      p += span;
    }
    if (p != limit) return fail("delimited length exceeded");
    sink_.close_packed(mark);
    return p;
  }

  const Byte* skip(std::uint32_t number, WireType type, const Byte* p, int budget) {
    switch (type) {
      case WireType::varint: {
        std::uint64_t v;
        return read_varint(p, v);
      }
      case WireType::fixed64:
        return left(p) < 8 ? underflow() : p + 8;
      case WireType::fixed32:
        return left(p) < 4 ? underflow() : p + 4;
      case WireType::length_delimited: {
        std::uint64_t len;
        p = read_length(p, len);
        return p ? p + len : nullptr;
      }
      case WireType::start_group:
        return skip_group(number, p, budget);
      case WireType::end_group:
        break;
    }
    return fail("unexpected end group tag");
  }

  const Byte* skip_group(std::uint32_t number, const Byte* p, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    for (;;) {
      std::uint32_t inner;
      WireType type;
      p = read_key(p, inner, type);
      if (!p) return nullptr;
      if (type == WireType::end_group) {
        return inner == number ? p : fail("unexpected end group tag");
      }
      p = skip(inner, type, p, budget - 1);
      if (!p) return nullptr;
    }
  }

  const Byte* end_;
  Sink& sink_;
  bool needs_rewrite_ = false;
  DecodeError error_;
};

bool fill(google::protobuf::Message& message, const void* data, std::size_t size) {
  google::protobuf::io::CodedInputStream in(static_cast<const Byte*>(data), static_cast<int>(size));
  return message.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
}

}  // namespace

std::string DecodeError::to_string() const {
  std::string out;
  for (const DecodePathEntry& e : path)
    fmt::format_to(std::back_inserter(out), "{}.{}: ", e.message, e.field);
  out += description;
  return out;
}

std::expected<void, DecodeError> merge_message(google::protobuf::Message& message,
                                               std::string_view bytes) {
  if (bytes.size() > INT_MAX) {
    return std::unexpected(
        DecodeError{fmt::format("message of {} bytes is too large to decode", bytes.size()), {}});
  }
  const MessagePlan& plan = plan_for(*message.GetDescriptor());
  const Byte* begin = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* end = begin + bytes.size();

  if (plan.filled_reflection && message.GetReflection() == plan.filled_reflection) {
    FillSink into(message);
    Walker<FillSink> fill(end, into);
    if (!fill.run(plan, begin)) return std::unexpected(fill.take_error());
    return {};
  }

  NullSink none;
  Walker<NullSink> check(end, none);
  if (!check.run(plan, begin)) return std::unexpected(check.take_error());

  bool filled;
  if (!check.needs_rewrite()) {
    filled = fill(message, bytes.data(), bytes.size());
  } else {
    RewriteSink rewritten;
    Walker<RewriteSink> rewrite(end, rewritten);
    rewrite.run(plan, begin);
    filled = fill(message, rewritten.out().data(), rewritten.out().size());
  }
  if (!filled) {
    return std::unexpected(DecodeError{"checked message refused by the generated parser", {}});
  }
  return {};
}

}  // namespace nolt::protobuf
