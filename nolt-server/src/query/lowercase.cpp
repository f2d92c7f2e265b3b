/*
 * Lowercases pure ASCII byte by byte, and sends everything else through ICU as UTF-8 to UTF-16,
 * lowercase, and back to UTF-8.
 */
#include "nolt-server/src/query/lowercase.h"

#include <unicode/ustring.h>

#include <vector>

namespace nolt_server::query {

namespace {

bool ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lowercase_utf8(std::string_view text) {
  if (ascii(text)) {  // the common case, with the same answer as the full mapping
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Sizing pass: with no buffer, ICU only reports the length needed and sets an overflow status.
  // The status must be reset before the next call, since ICU functions return at once on a failure
  // status.
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<size_t>(units) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &units, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Lowercasing can lengthen the text (U+0130 becomes two code units).
  std::vector<UChar> lower(wide.size() * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_units = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                     units, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // A UTF-16 unit needs at most 3 bytes of UTF-8, so this cannot overflow. U+00C9 gives one unit,
  // 3 bytes reserved and 2 written, hence the final resize.
  std::string out(static_cast<size_t>(lower_units) * 3, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), lower_units,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(bytes));
  return out;
}

}  // namespace nolt_server::query
