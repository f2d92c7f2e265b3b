// Fuzz target of the JSON record reader on the records `nolt` reads from outside: the runtime
// manifest and its parts, the control socket's records and the artifact catalog. The first byte
// picks the record, the rest is the text. A refusal is one message ending in its position; an
// accepted text is JSON (nlohmann's parser agrees), and a record with an encoder reads back from
// its encoding as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/supervisor/control.h"

namespace {

using namespace nolt_local;
using namespace nolt_local::supervisor;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "records fuzz: %s\n", what);
  std::abort();
}

bool positioned(const std::string& message) {
  static const std::regex at(" at line [0-9]+ column [0-9]+$");
  return std::regex_search(message, at);
}

std::string text_of(std::string s) { return s; }
std::string text_of(nolt::Result<std::string> s) { return s ? *s : std::string(); }
std::string text_of(nolt::Result<json::Json> j) { return j ? json::compact(*j) : std::string(); }
std::string text_of(json::Json j) { return json::compact(j); }

template <typename Decode, typename Encode>
void record(std::string_view text, Decode decode, Encode encode) {
  auto r = decode(text);
  if (!r) {
    check(positioned(r.error().to_string()), "refusal without its position");
    return;
  }
  check(nlohmann::json::accept(text), "accepted text that is not JSON");
  const std::string encoded = text_of(encode(*r));
  if (encoded.empty()) return;  // not encodable (a path that is not UTF-8)
  auto again = decode(encoded);
  check(again.has_value(), "own encoding refused");
  check(*again == *r, "own encoding reads differently");
}

constexpr auto none = [](const auto&) { return std::string(); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 11) {
    case 0: return record(text, decode_runtime_manifest, encode_runtime_manifest), 0;
    case 1: return record(text, decode_installed_artifact, encode_installed_artifact), 0;
    case 2: return record(text, decode_process_identity, encode_process_identity), 0;
    case 3: return record(text, decode_launch_intent, encode_launch_intent), 0;
    case 4: return record(text, decode_running_stack, encode_running_stack), 0;
    case 5: return record(text, decode_control_request, encode_control_request), 0;
    case 6: return record(text, decode_control_response, encode_control_response), 0;
    case 7: return record(text, decode_ensure_output, encode_ensure_output), 0;
    case 8: return record(text, decode_ready_message, encode_ready_message), 0;
    case 9: return record(text, decode_supervisor_secret, none), 0;
    default: {
      // Refusals of the catalog's own rules carry no position; only the reading is checked.
      auto c = decode_catalog(text, "linux-x86_64");
      if (c) check(nlohmann::json::accept(text), "accepted a catalog that is not JSON");
      return 0;
    }
  }
}
