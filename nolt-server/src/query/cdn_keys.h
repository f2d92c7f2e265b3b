// QueryCdnKeys: the media key each step of the requested media metrics shows, behind the run read
// gate. One statement for the whole request: per (run, metric, tag, step) a versioned point beats
// a plain one, a higher mutation version a lower one, a later insertion an earlier one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

// An empty ref list answers an empty list before the gate.
boost::asio::awaitable<nolt::StatusResult<nolt::QueryCdnKeysResponse>> query_cdn_keys(
    const QueryStores& stores, nolt::QueryCdnKeysRequest request);

}  // namespace nolt_server::query
