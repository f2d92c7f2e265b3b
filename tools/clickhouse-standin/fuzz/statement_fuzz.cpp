// Fuzz target of the statement outline: the first byte splits the statement where a request's
// beginning is read alone, the rest is the statement. The outline may refuse only with SqlError;
// a plan read from the beginning alone (an INSERT whose data has begun) must be the plan of the
// whole request's data start and format; data starts within the text; the engine statement is
// built or refused with SqlError.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tools/clickhouse-standin/sql/error.h"
#include "tools/clickhouse-standin/sql/statement.h"

namespace {

using namespace clickhouse_standin;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "statement fuzz: %s\n", what);
  std::abort();
}

std::optional<Plan> plan(std::string_view text, bool complete, bool& refused) {
  try {
    refused = false;
    return plan_statement(text, complete, "TabSeparated");
  } catch (const SqlError&) {
    refused = true;
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool refused = false;
  const auto whole = plan(text, true, refused);
  check(whole.has_value() != refused, "a complete request neither planned nor refused");
  if (whole && whole->data_offset) check(*whole->data_offset <= text.size(), "data past the end");

  bool head_refused = false;
  const auto head = plan(text.substr(0, data[0] % (text.size() + 1)), false, head_refused);
  if (head) {
    check(head->data_offset.has_value(), "a beginning planned without data");
    check(whole && whole->data_offset == head->data_offset &&
              whole->input_format == head->input_format,
          "the beginning's data start differs from the whole request's");
  }

  if (whole) {
    const Settings settings = {{"max_threads", "2"}, {"log_comment", "it's"}};
    const QueryParameters params = {{"p", "1"}};
    try {
      (void)engine_statement(*whole, settings, params, "/proc/self/fd/9");
    } catch (const SqlError&) {
    }
  }
  return 0;
}
