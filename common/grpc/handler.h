// ExchangeHandler: what a connection runs for every request it receives. It is started on the
// connection's strand with a cancellation slot that fires when the peer drops the exchange.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/grpc/exchange.h"

namespace nolt::grpc {

using ExchangeHandler = std::function<asio::awaitable<void>(std::shared_ptr<HttpExchange>)>;

}  // namespace nolt::grpc
