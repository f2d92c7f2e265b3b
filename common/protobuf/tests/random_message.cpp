/*
 * Builds random messages through reflection and writes them in unusual but equivalent wire forms.
 * fill_random picks fields and lets set_scalar give them values, the two calling each other for
 * embedded messages. scrambled_encoding hands a message to Encoder, where chunks_of turns every
 * set field into an ordered sequence of encoded pieces and then interleaves the sequences;
 * embedded messages go through chunks_of again. All choices draw from the caller's generator, so
 * adding or reordering a draw changes everything generated after it.
 */
#include "common/protobuf/tests/random_message.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace nolt::testing {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

bool chance(std::mt19937_64& rng, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

// Favours values at the edges of varint encoding: zero, numbers on both sides of the step from one
// byte to two at 128, the three largest values and single set bits. About a third of the draws are
// plain random. Narrowed to a signed type, the three largest become -1, -2 and -3.
std::uint64_t random_bits(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return 0;
    case 1:
      return rng() % 200;
    case 2:
      return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
    case 3:
      return std::uint64_t{1} << (rng() % 64);
    default:
      return rng();
  }
}

std::string random_text(std::mt19937_64& rng) {
  // Each piece is valid UTF-8 on its own, so any concatenation is too; a broken piece would make
  // the reader reject the whole message. The pieces take one to four bytes per character, and the
  // empty one adds nothing.
  static const char* const pieces[] = {"a", "Z", "0",        " ", "\t",   ".",  "é",
                                       "€", "😀", "\xc2\xa0", "",  "run-", "\\", "\""};
  std::string s;
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Unlike random_text this may yield any byte sequence, so it fits only bytes fields and unknown
// content, where UTF-8 is not checked.
std::string random_bytes(std::mt19937_64& rng) {
  std::string s(rng() % 6, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

float random_float(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return std::numeric_limits<float>::quiet_NaN();
    case 1:
      return std::numeric_limits<float>::infinity();
    case 2:
      return -0.0f;
    default: {
      // Random bits also reach subnormals and NaNs with odd payloads, which arithmetic would
      // seldom produce.
      const auto bits = static_cast<std::uint32_t>(rng());
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
  }
}

double random_double(std::mt19937_64& rng) {
  // A quarter of the draws widen a float, which brings in NaN, infinity and negative zero far more
  // often than random bits would.
  if (rng() % 4 == 0) return random_float(rng);
  const std::uint64_t bits = rng();
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Gives field f one random value: a repeated field gains one element, a singular one is set, and a
// oneof member displaces the member held before. Despite the name it handles embedded messages as
// well, by calling back into fill_random one level deeper.
void set_scalar(pb::Message& m, const FD* f, std::mt19937_64& rng, int depth) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  const std::uint64_t bits = random_bits(rng);
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      rep ? r->AddInt32(&m, f, static_cast<std::int32_t>(bits))
          : r->SetInt32(&m, f, static_cast<std::int32_t>(bits));
      break;
    case FD::CPPTYPE_INT64:
      rep ? r->AddInt64(&m, f, static_cast<std::int64_t>(bits))
          : r->SetInt64(&m, f, static_cast<std::int64_t>(bits));
      break;
    case FD::CPPTYPE_UINT32:
      rep ? r->AddUInt32(&m, f, static_cast<std::uint32_t>(bits))
          : r->SetUInt32(&m, f, static_cast<std::uint32_t>(bits));
      break;
    case FD::CPPTYPE_UINT64:
      rep ? r->AddUInt64(&m, f, bits) : r->SetUInt64(&m, f, bits);
      break;
    case FD::CPPTYPE_BOOL:
      rep ? r->AddBool(&m, f, bits & 1) : r->SetBool(&m, f, bits & 1);
      break;
    case FD::CPPTYPE_ENUM: {
      // The result lies between -1 and 7.
      const int v = static_cast<int>(bits % 9) - 1;  // known members, unknown numbers, -1
      rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      break;
    }
    case FD::CPPTYPE_FLOAT: {
      const float v = random_float(rng);
      rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      break;
    }
    case FD::CPPTYPE_DOUBLE: {
      const double v = random_double(rng);
      rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      break;
    }
    case FD::CPPTYPE_STRING: {
      std::string v = f->type() == FD::TYPE_BYTES ? random_bytes(rng) : random_text(rng);
      rep ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      break;
    }
    case FD::CPPTYPE_MESSAGE: {
      pb::Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      fill_random(*sub, rng, depth + 1);
      break;
    }
  }
}

// Tells whether a singular field of a map entry may be left out of the encoding because the reader
// would supply the same value by itself.
bool is_default(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FD::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FD::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_FLOAT: {
      const float v = r->GetFloat(m, f);
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // Compared as bits because -0.0f == 0.0f holds: negative zero has its sign bit set, and
      // leaving it out would bring back positive zero.
      return bits == 0;
    }
    case FD::CPPTYPE_DOUBLE: {
      const double v = r->GetDouble(m, f);
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return bits == 0;
    }
    case FD::CPPTYPE_STRING:
      return r->GetString(m, f).empty();
    case FD::CPPTYPE_MESSAGE:
      // An embedded message counts as non-default even when empty, so map_entry always writes it.
      return false;
  }
  return false;
}

// ---- scrambled encoding ----------------------------------------------------------------------

struct Encoder {
  // Both members are references, so an Encoder must not outlive the generator or the options it
  // was built with.
  std::mt19937_64& rng;
  const ScrambleOptions& options;

  // Picks how many redundant bytes to add to a varint that needs `minimal` bytes; about 85 percent
  // of the calls add none. With a cap of 5 and a minimal size of 2, the result is 0 to 3.
  int padding(bool long_allowed, std::size_t minimal) {
    if (!chance(rng, 15)) return 0;
    const std::size_t cap = long_allowed ? 10 : 5;
    // The guard keeps the unsigned subtraction from wrapping when the value already fills the cap.
    return minimal >= cap ? 0 : static_cast<int>(rng() % (cap - minimal + 1));
  }

  // Seven bits go into each byte: 127 needs one byte, 128 needs two and the largest 64-bit value
  // needs ten.
  static std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
  }

  // The varint of v, padded with `pad` redundant bytes (at most ten bytes in all).
  static void put_varint(std::uint64_t v, int pad, std::string& out) {
    std::size_t total = varint_size(v) + pad;
    // Every byte but the last carries the continuation bit, even once v has run down to zero. For
    // v = 1 and pad = 2 this writes 81 80, and the line after the loop closes with 00.
    for (std::size_t i = 0; i + 1 < total; ++i) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }

  void key(std::uint32_t number, int wire, std::string& out) {
    // Field 1000 with wire type 0 gives 8000, written unpadded as c0 3e.
    const std::uint64_t k = (std::uint64_t{number} << 3) | wire;
    put_varint(k, padding(options.long_keys_and_lengths, varint_size(k)), out);
  }
  void length(std::size_t n, std::string& out) {
    put_varint(n, padding(options.long_keys_and_lengths, varint_size(n)), out);
  }
  void value_varint(std::uint64_t v, std::string& out) {
    // Values may always grow to ten bytes, whatever the options say: the five-byte limit concerns
    // only keys and lengths.
    put_varint(v, padding(true, varint_size(v)), out);
  }

  void unknown(std::string& out, int depth = 0) {
    // These numbers, 1000 to 1049, must stay clear of the schema's own fields, or the reader would
    // take the content for a known field.
    const std::uint32_t number = 1000 + rng() % 50;
    // Groups are drawn only below depth 3, so at most three nest inside each other.
    switch (rng() % (depth < 3 ? 5 : 4)) {
      case 0:
        key(number, 0, out);
        value_varint(random_bits(rng), out);
        break;
      case 1:
        key(number, 1, out);
        out.append(8, 'x');
        break;
      case 2:
        key(number, 5, out);
        out.append(4, '\xff');
        break;
      case 3: {
        const std::string b = random_bytes(rng);
        key(number, 2, out);
        length(b.size(), out);
        out += b;
        break;
      }
      default:
        key(number, 3, out);
        for (int i = rng() % 3; i > 0; --i) unknown(out, depth + 1);
        // The end key must repeat the number of the start key, since that is how a reader pairs
        // them.
        key(number, 4, out);
    }
  }

  // One encoded scalar value of field f (no key), as an element of the field.
  void scalar_value(const pb::Message& m, const FD* f, int index, std::string& out) {
    const pb::Reflection* r = m.GetReflection();
    // A negative index stands for a singular field, because reflection has separate getters for
    // singular fields and repeated elements.
    const bool rep = index >= 0;
    auto put_fixed = [&](const void* p, std::size_t n) {
      // Copies the value as it lies in memory, which is the wire order on a little-endian host.
      out.append(static_cast<const char*>(p), n);
    };
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        // Widening through int64 extends the sign, as protobuf requires: -1 becomes nine ff bytes
        // and a final 01, not a five-byte varint.
        value_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(
                         rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f))),
                     out);
        break;
      case FD::CPPTYPE_ENUM:
        value_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(
                         rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f))),
                     out);
        break;
      case FD::CPPTYPE_INT64:
        value_varint(
            static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)),
            out);
        break;
      case FD::CPPTYPE_UINT32:
        value_varint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), out);
        break;
      case FD::CPPTYPE_UINT64:
        value_varint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), out);
        break;
      case FD::CPPTYPE_BOOL:
        // Any nonzero varint is true.
        value_varint((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 + rng() % 3 : 0,
                     out);
        break;
      case FD::CPPTYPE_FLOAT: {
        const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
        put_fixed(&v, 4);
        break;
      }
      case FD::CPPTYPE_DOUBLE: {
        const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
        put_fixed(&v, 8);
        break;
      }
      default:
        break;
    }
  }

  // Must agree with what scalar_value writes for the same field. It goes by cpp_type, which does
  // not tell int32 from sint32 or fixed32, so every integer field is treated as a plain varint.
  static int wire_of(const FD* f) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_FLOAT:
        return 5;
      case FD::CPPTYPE_DOUBLE:
        return 1;
      case FD::CPPTYPE_STRING:
      case FD::CPPTYPE_MESSAGE:
        return 2;
      default:
        return 0;
    }
  }

  void length_delimited(std::uint32_t number, const std::string& content, std::string& out) {
    key(number, 2, out);
    length(content.size(), out);
    out += content;
  }

  // A value of a singular field other than m's, written before the real one and overwritten.
  std::string decoy(const pb::Message& m, const FD* f) {
    std::unique_ptr<pb::Message> other(m.New());
    // The high starting depth makes fill_random choose few fields, which keeps a decoy with
    // embedded messages small.
    set_scalar(*other, f, rng, 8);
    return single(*other, f);
  }

  // Encodes a singular field with its key, even when the value is zero or empty. A decoy relies on
  // this, as it may happen to draw a default value.
  std::string single(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    std::string out;
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      length_delimited(f->number(), r->GetString(m, f), out);
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // Split into occurrences that merge back into one message.
      std::vector<std::string> chunks = chunks_of(r->GetMessage(m, f));
      // The cut falls anywhere from before the first chunk to after the last. With three chunks
      // and a cut of 1, the first occurrence holds chunk 0 and the second holds chunks 1 and 2, so
      // reading them in turn keeps the order.
      const std::size_t cut = chunks.empty() ? 0 : rng() % (chunks.size() + 1);
      std::string a, b;
      for (std::size_t i = 0; i < chunks.size(); ++i) (i < cut ? a : b) += chunks[i];
      // Written even when empty, because the occurrence itself is what marks the embedded message
      // as present.
      length_delimited(f->number(), a, out);
      if (!b.empty() || chance(rng, 20)) length_delimited(f->number(), b, out);
    } else {
      key(f->number(), wire_of(f), out);
      scalar_value(m, f, -1, out);
    }
    return out;
  }

  // Returns the field as pieces in element order. chunks_of may put other fields between two
  // pieces but never inside one.
  std::vector<std::string> repeated(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const int n = r->FieldSize(m, f);
    std::vector<std::string> out;
    if (f->is_map()) {
      for (int i = 0; i < n; ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
        // The decoy has the same key and comes first, so the real entry replaces its value.
        if (chance(rng, 15)) out.push_back(map_entry(f, decoy_entry(entry)));
        out.push_back(map_entry(f, entry));
      }
      return out;
    }
    if (f->cpp_type() == FD::CPPTYPE_STRING || f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        std::string one;
        if (f->cpp_type() == FD::CPPTYPE_STRING) {
          length_delimited(f->number(), r->GetRepeatedString(m, f, i), one);
        } else {
          std::string content;
          // Joined into a single occurrence, unlike in single: for a repeated field a second
          // occurrence would be a new element, not a merge.
          for (const std::string& c : chunks_of(r->GetRepeatedMessage(m, f, i))) content += c;
          length_delimited(f->number(), content, one);
        }
        out.push_back(std::move(one));
      }
      return out;
    }
    // Numbers: runs of elements, each run packed or one field per element.
    for (int i = 0; i < n;) {
      // At least one element and at most all that remain, so the loop advances and ends exactly at
      // n. Five elements may become a packed run of two followed by three separate fields.
      const int run = 1 + static_cast<int>(rng() % (n - i));
      std::string one;
      if (chance(rng, 50)) {
        std::string content;
        for (int k = i; k < i + run; ++k) scalar_value(m, f, k, content);
        length_delimited(f->number(), content, one);
      } else {
        for (int k = i; k < i + run; ++k) {
          key(f->number(), wire_of(f), one);
          scalar_value(m, f, k, one);
        }
      }
      out.push_back(std::move(one));
      i += run;
    }
    return out;
  }

  std::unique_ptr<pb::Message> decoy_entry(const pb::Message& entry) {
    std::unique_ptr<pb::Message> d(entry.New());
    d->CopyFrom(entry);
    // In a map entry, protobuf fixes the key as field 1 and the value as field 2.
    const FD* value = entry.GetDescriptor()->FindFieldByNumber(2);
    set_scalar(*d, value, rng, 8);
    return d;
  }
  std::string map_entry(const FD* f, const std::unique_ptr<pb::Message>& e) {
    return map_entry(f, *e);
  }
  std::string map_entry(const FD* f, const pb::Message& entry) {
    std::vector<std::string> parts;
    for (int n = 1; n <= 2; ++n) {
      const FD* part = entry.GetDescriptor()->FindFieldByNumber(n);
      // A default key or value may be left out.
      if (is_default(entry, part) && chance(rng, 50)) continue;
      parts.push_back(single(entry, part));
    }
    // A reader must accept the value ahead of the key.
    if (chance(rng, 50)) std::reverse(parts.begin(), parts.end());
    std::string content;
    for (const std::string& p : parts) content += p;
    std::string out;
    length_delimited(f->number(), content, out);
    return out;
  }

  // The encoded occurrences of m's fields, interleaved at random; occurrences of one field (or
  // of one oneof) keep their order, so overwriting and appending give m back.
  std::vector<std::string> chunks_of(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    std::vector<const FD*> fields;
    // Lists only fields that are set: repeated fields with elements, and singular fields that are
    // present or, without presence tracking, not default. A oneof contributes at most one member.
    r->ListFields(m, &fields);
    std::vector<std::vector<std::string>> sequences;
    for (const FD* f : fields) {
      std::vector<std::string> seq;
      if (f->is_repeated()) {
        seq = repeated(m, f);
      } else {
        const pb::OneofDescriptor* oneof = f->real_containing_oneof();
        if (oneof && chance(rng, 30)) {
          const FD* other = oneof->field(static_cast<int>(rng() % oneof->field_count()));
          seq.push_back(decoy(m, other));
        } else if (!oneof && f->cpp_type() != FD::CPPTYPE_MESSAGE && chance(rng, 15)) {
          seq.push_back(decoy(m, f));
        }
        seq.push_back(single(m, f));
      }
      sequences.push_back(std::move(seq));
    }
    if (options.unknown_fields) {
      for (int i = rng() % 3; i > 0; --i) {
        std::string u;
        unknown(u);
        // Each unknown field is a sequence of its own, so it can land anywhere among the others.
        sequences.push_back({std::move(u)});
      }
    }
    std::vector<std::string> out;
    std::vector<std::size_t> next(sequences.size(), 0);
    // Counts the sequences that still have pieces. None may start empty, because left drops only
    // when a last piece is taken and the loop would never end; the code above puts at least one
    // piece into each.
    for (std::size_t left = sequences.size(); left > 0;) {
      const std::size_t s = rng() % sequences.size();
      // A finished sequence can be drawn again and is simply passed over.
      if (next[s] == sequences[s].size()) continue;
      out.push_back(std::move(sequences[s][next[s]++]));
      if (next[s] == sequences[s].size()) --left;
    }
    return out;
  }
};

}  // namespace

void fill_random(pb::Message& m, std::mt19937_64& rng, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // Beyond depth 2 fields are chosen less often, so that nesting in types that contain
    // themselves tends to die out.
    if (!chance(rng, depth > 2 ? 20 : 60)) continue;
    if (f->is_repeated()) {
      // Adds zero to four elements; for a map these are entries whose keys may repeat.
      for (int n = rng() % 5; n > 0; --n) set_scalar(m, f, rng, depth);
    } else {
      set_scalar(m, f, rng, depth);
    }
  }
}

// Reading the result into an empty message should give m back, while the bytes themselves differ
// with the state of rng.
std::string scrambled_encoding(const pb::Message& m, std::mt19937_64& rng,
                               const ScrambleOptions& options) {
  Encoder e{rng, options};
  std::string out;
  for (const std::string& c : e.chunks_of(m)) out += c;
  return out;
}

}  // namespace nolt::testing
