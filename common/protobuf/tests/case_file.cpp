/*
 * Turns text kept beside the tests into inputs, and turns results into forms that can be compared
 * or printed. read_cases splits a table into rows, whose fields can go to parse_hex for wire bytes
 * or to message_from_text for a message, which new_message first creates empty from the generated
 * descriptor pool. canonical_bytes and to_hex lead back from messages and bytes to strings. An
 * unreadable file, an unknown type name or message text that does not parse throws.
 */
#include "common/protobuf/tests/case_file.h"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "proto/nolt.pb.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt::testing {

namespace pb = google::protobuf;

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  // The carriage return is cut only at the end, so the last field of a CRLF line comes out without
  // it.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<CaseLine> read_cases(const std::string& name) {
  const std::string path = std::string(NOLT_PB_TESTDATA_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<CaseLine> cases;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Skipped blank and comment lines still advance n, so the number kept here is the 1-based line
    // in the file.
    CaseLine c{n, {}};
    std::string_view rest = t;
    // Each row gets at least one field, and empty fields are kept: "a | b |" gives "a", "b" and
    // "". A '|' cannot be escaped.
    for (;;) {
      const auto bar = rest.find('|');
      c.fields.push_back(trim(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CaseLine.
void PrintTo(const CaseLine& c, std::ostream* os) {
  *os << "line " << c.line << ":";
  for (const std::string& f : c.fields) *os << " [" << f << "]";
}

std::string parse_hex(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto hex_byte = [&](std::string_view h) {
    if (h.size() != 2) throw std::invalid_argument(fmt::format("bad hex byte '{}'", h));
    return static_cast<char>(std::stoi(std::string(h), nullptr, 16));
  };
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    auto end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(i, end - i);
    // Move past the token now, because the repeat form below leaves the loop body early.
    i = end;
    if (const auto star = token.find('*'); star != std::string_view::npos) {
      // "0b*3 0cff" takes this branch for its first token, appending 0b three times, and then adds
      // 0c and ff as a run of digits.
      const char b = hex_byte(token.substr(0, star));
      out.append(std::stoul(std::string(token.substr(star + 1))), b);
      continue;
    }
    // A run of hex digits without blanks: one byte per two digits.
    if (token.size() % 2) throw std::invalid_argument(fmt::format("odd hex '{}'", token));
    for (std::size_t k = 0; k < token.size(); k += 2) out += hex_byte(token.substr(k, 2));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

std::unique_ptr<pb::Message> new_message(const std::string& full_name) {
  // Touch both files so their descriptors are linked in and registered.
  (void)nolt::Empty::descriptor();
  (void)nolt::local::v1::Empty::descriptor();
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (!d) throw std::invalid_argument("no message type " + full_name);
  // The factory keeps the prototype; New() makes a separate object that the caller owns.
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::unique_ptr<pb::Message> message_from_text(const std::string& full_name,
                                               const std::string& text) {
  auto m = new_message(full_name);
  if (!pb::TextFormat::ParseFromString(text, m.get())) {
    throw std::invalid_argument(fmt::format("bad text for {}: {}", full_name, text));
  }
  return m;
}

std::string canonical_bytes(const pb::Message& m) {
  std::string out;
  {
    // Both streams must be destroyed before the return: their destructors hand back unused buffer
    // space and trim the string to the bytes written.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

std::vector<const pb::Descriptor*> all_message_types() {
  std::vector<const pb::Descriptor*> out;
  for (const pb::FileDescriptor* f :
       {nolt::Empty::descriptor()->file(), nolt::local::v1::Empty::descriptor()->file()}) {
    // Nested types, map entries among them, are not listed; they are exercised through the
    // messages that contain them.
    for (int i = 0; i < f->message_type_count(); ++i) out.push_back(f->message_type(i));
  }
  return out;
}

}  // namespace nolt::testing
