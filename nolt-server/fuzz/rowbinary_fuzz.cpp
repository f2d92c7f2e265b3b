// Fuzz target of the RowBinary reader: the first byte picks the row type an answer is decoded
// as, the rest is the answer. Decoding must fail cleanly or read the whole answer; the points'
// whole-answer decoder must give what the row-by-row reader gives, rows and error alike.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace {

using namespace nolt_server::clickhouse;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rowbinary fuzz: %s\n", what);
  std::abort();
}

bool same(const VersionedRawPoint& a, const VersionedRawPoint& b) {
  return a.tag == b.tag && a.step == b.step && a.timestamp_ms == b.timestamp_ms &&
         std::bit_cast<std::uint32_t>(a.value) == std::bit_cast<std::uint32_t>(b.value) &&
         a.is_value == b.is_value && a.inserted_ms == b.inserted_ms;
}

void points(std::string_view body) {
  auto whole = VersionedRawPoint::decode_all(body);
  std::vector<VersionedRawPoint> rows;
  RowBinaryReader r(body);
  nolt::Result<void> each;
  while (!r.at_end()) {
    auto row = VersionedRawPoint::decode(r);
    if (!row) {
      each = std::unexpected(row.error());
      break;
    }
    rows.push_back(*row);
  }
  check(whole.has_value() == each.has_value(), "decode_all and decode disagree on failing");
  if (!whole) {
    check(whole.error().message() == each.error().message(),
          "decode_all and decode fail differently");
    return;
  }
  check(whole->size() == rows.size(), "decode_all and decode read different row counts");
  for (std::size_t i = 0; i < rows.size(); ++i)
    check(same((*whole)[i], rows[i]), "decode_all and decode read different rows");
}

template <typename Row>
void rows_of(std::string_view body) {
  (void)decode_rows<Row>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: return points(body), 0;
    case 1: return rows_of<CdnKeyBatchRow>(body), 0;
    case 2: return rows_of<DiskHeadroomRow>(body), 0;
    case 3: return rows_of<NumericPointRow>(body), 0;
    case 4: return rows_of<TextIndexRow>(body), 0;
    case 5: return rows_of<SingleString>(body), 0;
    case 6: return rows_of<SingleU64>(body), 0;
    default: return rows_of<SingleI64>(body), 0;
  }
}
