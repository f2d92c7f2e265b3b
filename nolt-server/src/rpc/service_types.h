// The shapes every service operation shares: what a unary, client-streaming or bidirectional
// operation is given and what it completes with (the call handlers of common/grpc), named for
// the server's services.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/handlers.h"

namespace nolt_server::rpc {

using nolt::grpc::Answer;
using nolt::grpc::AnswerStream;
using nolt::grpc::Request;
using nolt::grpc::StreamAnswer;
using nolt::grpc::StreamingRequest;

// The completion of a unary or client-streaming operation.
template <typename M>
using Reply = boost::asio::awaitable<nolt::StatusResult<Answer<M>>>;
// The completion of a bidirectional operation: at once, with the answer stream or a refusal.
template <typename M>
using StreamReply = boost::asio::awaitable<nolt::StatusResult<StreamAnswer<M>>>;

}  // namespace nolt_server::rpc
