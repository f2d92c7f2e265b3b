/*
 * Cuts a request body into messages and renders the answer, for the native and the gRPC-web wires.
 * Reads go from read_message through read_body, which asks the exchange directly or, on the text
 * wire, pulls base64 through read_text and its spill buffer. The answer goes through send_headers,
 * send_message and finish, in that order; headers_sent_ lets the head go out once, and finished_
 * turns later sends away.
 */
#include "common/grpc/call.h"

#include <array>
#include <cstring>

#include "common/core/error.h"
#include "common/grpc/framing.h"
#include "common/grpc/text_codecs.h"

namespace nolt::grpc {

Metadata status_headers(const Status& status) {
  Metadata md;
  md.reserve(3 + status.metadata.size());
  md.emplace_back("grpc-status", std::to_string(status.code_number()));
  if (!status.message.empty()) md.emplace_back("grpc-message", percent_encode(status.message));
  if (status.details)
    md.emplace_back("grpc-status-details-bin", base64_encode(*status.details, /*pad=*/false));
  md.insert(md.end(), status.metadata.begin(), status.metadata.end());
  return md;
}

std::string_view GrpcCall::path() const {
  std::string_view target = head().target;
  return target.substr(0, target.find('?'));
}

asio::awaitable<StatusResult<std::optional<Buffer>>> GrpcCall::read_message(std::size_t limit) {
  auto fail = [this](Status s) -> StatusResult<std::optional<Buffer>> {
    read_failure_ = s;
    return std::unexpected(std::move(s));
  };
  // After a failure the start of the next prefix is unknown, so later calls repeat the first
  // status instead of reading on.
  if (read_failure_) co_return std::unexpected(*read_failure_);
  std::uint8_t prefix[kFramePrefix];
  auto got = co_await read_body(prefix, kFramePrefix);
  if (!got) co_return fail(std::move(got).error());
  // A short count means the body ended: with zero bytes it ended between messages, with part of a
  // prefix it ended inside one.
  if (*got == 0) co_return std::nullopt;
  if (*got < kFramePrefix) co_return fail(unexpected_eof_status());
  // Checked before the length sizes an allocation, so a message over the limit is refused without
  // reserving memory for it.
  if (auto refused = check_prefix(prefix, limit, Direction::request)) co_return fail(*refused);
  std::uint32_t length = get_length(prefix);
  if (wire_ == Wire::web_text) {
    std::span<std::uint8_t> out;
    Buffer message = Buffer::allocate(length, &out);
    got = co_await read_text(out, length);
    if (!got) co_return fail(std::move(got).error());
    if (*got < length) co_return fail(unexpected_eof_status());
    co_return message;
  }
  auto message = co_await exchange_->read_buffer(length);
  if (!message) co_return fail(std::move(message).error());
  if (message->size() < length) co_return fail(unexpected_eof_status());
  co_return std::move(*message);
}

asio::awaitable<StatusResult<std::size_t>> GrpcCall::read_body(std::span<std::uint8_t> dst,
                                                               std::size_t min) {
  if (wire_ == Wire::web_text) return read_text(dst, min);
  return exchange_->read(dst, min);
}

// Empties the spill into dst, then reads and decodes more until min bytes are there or the text
// ends. Surplus waits for the next call: if 8 characters decode to 6 bytes and a 5-byte prefix is
// wanted, 1 byte stays for the message.
asio::awaitable<StatusResult<std::size_t>> GrpcCall::read_text(std::span<std::uint8_t> dst,
                                                               std::size_t min) {
  std::size_t filled = 0;
  for (;;) {
    std::size_t n = std::min(dst.size() - filled, text_spill_.size() - text_spill_offset_);
    if (n > 0) std::memcpy(dst.data() + filled, text_spill_.data() + text_spill_offset_, n);
    filled += n;
    text_spill_offset_ += n;
    if (filled >= min || text_ended_) break;
    std::array<std::uint8_t, 16384> raw;
    NOLT_CO_LET(got, exchange_->read(raw, 1));
    if (got == 0) {
      text_ended_ = true;
      if (!text_decoder_.at_boundary()) break;
      continue;
    }
    // The spill is drained by now, since filled < min <= dst.size(), so overwriting it loses
    // nothing. A full read of 16384 characters gets room for 16387 / 4 * 3 + 3 = 12291 bytes.
    text_spill_.resize(Base64StreamDecoder::decoded_capacity(got));
    text_spill_offset_ = 0;
    auto decoded = text_decoder_.feed(std::span(raw.data(), got), text_spill_.data());
    if (!decoded) {
      co_return std::unexpected(
          Status(StatusCode::internal, "invalid base64 in the grpc-web-text request body"));
    }
    text_spill_.resize(*decoded);
  }
  // A body cut inside a base64 group is an error; a plain count of 0 would pass for an end between
  // messages.
  if (text_ended_ && !text_decoder_.at_boundary() && filled < min) {
    co_return std::unexpected(
        Status(StatusCode::internal, "invalid base64 in the grpc-web-text request body"));
  }
  co_return filled;
}

asio::awaitable<bool> GrpcCall::send_headers(Metadata metadata) {
  if (finished_) co_return false;
  if (headers_sent_) co_return true;
  // Set before the await, so another coroutine that sends meanwhile does not emit a second head.
  headers_sent_ = true;
  metadata.insert(metadata.begin(), {"content-type", std::string(answer_content_type(wire_))});
  co_return co_await exchange_->send_head(200, std::move(metadata), false);
}

asio::awaitable<bool> GrpcCall::send_message(Buffer frame) {
  if (finished_) co_return false;
  if (!headers_sent_) {
    bool open = co_await send_headers();
    if (!open) co_return false;
  }
  if (wire_ == Wire::web_text) frame = web_text_encode(frame);
  co_return co_await exchange_->send_data(std::move(frame));
}

asio::awaitable<void> GrpcCall::finish(const Status& status) {
  if (finished_) co_return;
  Metadata trailers = status_headers(status);
  if (wire_ == Wire::native) {
    finished_ = true;
    if (headers_sent_) {
      co_await exchange_->send_trailers(std::move(trailers));
    } else {
      trailers.insert(trailers.begin(), {"content-type", "application/grpc"});
      co_await exchange_->send_head(200, std::move(trailers), true);
    }
    co_return;
  }
  // The web status is a body frame, so the head must go first. finished_ is set only after that,
  // because send_headers refuses once it is true.
  if (!headers_sent_) {
    bool open = co_await send_headers();
    if (!open) {
      finished_ = true;
      co_return;
    }
  }
  finished_ = true;
  Buffer frame = web_trailers_frame(trailers);
  if (wire_ == Wire::web_text) frame = web_text_encode(frame);
  bool sent = co_await exchange_->send_data(std::move(frame));
  if (sent) co_await exchange_->end();
}

}  // namespace nolt::grpc
