// The ClickHouse component: the installed `clickhouse server` on the generation's config.xml,
// in a group of its own, proven ready by `SELECT 1` over HTTPS. The probe client trusts only the
// generation's certificate, checks the name localhost and opens one connection per request (a
// kept connection the server had closed would swallow the later SYSTEM SHUTDOWN).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/http_client/client.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/supervisor/components.h"

namespace nolt_local::supervisor {

struct ClickHouseLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(120)};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  std::chrono::milliseconds request{std::chrono::seconds(5)};
};

// The probe client and what it needs to ask ClickHouse anything.
struct ClickHouseClient {
  nolt::http::Client http;
  uint16_t port = 0;
  std::string password;
  ClickHouseLimits limits;
};

struct StartedClickHouse {
  StartedComponent component;
  ClickHouseClient client;
};

nolt::Result<ClickHouseClient> clickhouse_probe_client(const GenerationFiles& generation,
                                                       ClickHouseLimits limits = {});
// The trimmed body of a 2xx answer to `query` as user vadr2; an error for anything else.
boost::asio::awaitable<nolt::Result<std::string>> clickhouse_query(const ClickHouseClient& client,
                                                                   std::string_view query);

boost::asio::awaitable<nolt::Result<StartedClickHouse>> start_clickhouse(
    ComponentProcesses& processes, RuntimeContext& context, const GenerationFiles& generation,
    ClickHouseLimits limits = {});

}  // namespace nolt_local::supervisor
