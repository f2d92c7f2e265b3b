// The completion token of the transport's awaited socket and timer operations: the error comes
// back beside the results rather than as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolt::grpc {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace nolt::grpc
