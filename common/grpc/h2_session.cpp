#include "common/grpc/h2_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace nolt::grpc {
namespace {

// A write gathers at most this much; the rest waits for the next turn.
constexpr std::size_t kBatchLimit = 4 << 20;
constexpr std::size_t kReadBufferSize = 256 << 10;
// The smallest block received bytes wait in for their reader.
constexpr std::size_t kPendingBlock = 256 << 10;
// Only blocks this large are kept for reuse: smaller ones the allocator hands out again from its
// own caches, and a connection of small messages should not hold a second block.
constexpr std::size_t kKeptBlock = 1 << 20;
// DATA payload is read straight into its stream's block when at least this much of it fits
// there; smaller frames come in batches through the read buffer, which costs fewer reads.
constexpr std::size_t kDirectRead = 64 << 10;
constexpr std::size_t kFrameHeader = 9;
// DATA frames this large cost a peer that sends big messages fewer frame headers and callbacks.
constexpr std::uint32_t kMaxFrameSize = 1 << 20;

// A completion handler that tells Asio it continues the handler that starts its operation: an
// operation that completes at once (data already in the socket) then runs on this thread after
// the current handler instead of waking another thread, so a busy connection stays where it runs.
template <typename F>
struct Continuation {
  F f;
  template <typename... Args>
  void operator()(Args&&... args) {
    f(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <typename F>
Continuation<F> continuation(F f) {
  return {std::move(f)};
}

}  // namespace

Status stream_reset_status(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_CANCEL:
      return Status(StatusCode::cancelled, "stream reset by the peer");
    case NGHTTP2_REFUSED_STREAM:
      return Status(StatusCode::unavailable, "stream refused by the peer");
    default:
      return Status::format(StatusCode::internal, "stream reset by the peer with HTTP/2 error {}",
                            code);
  }
}

Status connection_lost_status(std::string_view why) {
  return Status::format(StatusCode::unavailable, "connection lost: {}", why);
}

std::vector<nghttp2_nv> make_nv(std::span<const std::pair<std::string, std::string>> headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

// ---- Stream ------------------------------------------------------------------------------------

H2Stream::H2Stream(std::shared_ptr<H2Session> session) : session_(std::move(session)) {}

asio::any_io_executor H2Stream::executor() const {
  return session_->executor();
}

asio::awaitable<StatusResult<std::size_t>> H2Stream::read_body(std::span<std::uint8_t> dst,
                                                               std::size_t min) {
  min = std::min(min, dst.size());
  std::size_t filled = 0;
  take_from_pending(dst, filled);
  while (filled < min && !remote_ended_ && !failure_) {
    landing_ = dst.subspan(filled);
    landed_ = 0;
    landing_min_ = min - filled;
    session_->lower_read_low_water(landing_min_);
    auto ec = co_await reader_.wait();
    filled += landed_;
    landing_ = {};
    landed_ = 0;
    if (ec) co_return std::unexpected(Status(StatusCode::cancelled, "call cancelled"));
  }
  if (filled < min && failure_) co_return std::unexpected(*failure_);
  co_return filled;
}

asio::awaitable<StatusResult<Buffer>> H2Stream::read_body_buffer(std::size_t n) {
  if (n == 0) co_return Buffer();
  message_hint_ = n;
  if (pending() < n && !remote_ended_ && !failure_) {
    // The rest lands behind what is there: room for all of it in one block.
    if (!older_.empty() || pending_begin_ + n > pending_capacity_) move_pending(n - pending());
    credit(pending() - precredited_);
    precredited_ = pending();
    assembling_ = n;
    session_->lower_read_low_water(n - pending());
    while (pending() < n && !remote_ended_ && !failure_) {
      auto ec = co_await reader_.wait();
      if (ec) {
        assembling_ = 0;
        co_return std::unexpected(Status(StatusCode::cancelled, "call cancelled"));
      }
    }
    assembling_ = 0;
  }
  if (pending() < n && failure_) co_return std::unexpected(*failure_);
  const std::size_t k = std::min(n, pending());
  if (front().size() >= k) {
    Buffer taken = Buffer::view_of(front_block(), front().data(), k);
    advance(k);
    co_return taken;
  }
  // The message arrived while its reader lagged and ends in a later block than it starts.
  std::span<std::uint8_t> out;
  Buffer taken = Buffer::allocate(k, &out);
  std::size_t filled = 0;
  take_from_pending(out, filled);
  co_return taken;
}

std::span<const std::uint8_t> H2Stream::front() const {
  if (!older_.empty()) return {older_.front().block.get() + older_.front().begin,
                               older_.front().end - older_.front().begin};
  return {pending_block_.get() + pending_begin_, pending_end_ - pending_begin_};
}

const std::shared_ptr<std::uint8_t[]>& H2Stream::front_block() const {
  return older_.empty() ? pending_block_ : older_.front().block;
}

void H2Stream::take_from_pending(std::span<std::uint8_t> dst, std::size_t& filled) {
  while (filled < dst.size() && pending() > 0) {
    const std::span<const std::uint8_t> f = front();
    const std::size_t n = std::min(f.size(), dst.size() - filled);
    std::memcpy(dst.data() + filled, f.data(), n);
    filled += n;
    advance(n);
  }
}

void H2Stream::advance(std::size_t n) {
  const std::size_t early = std::min(n, precredited_);
  precredited_ -= early;
  credit(n - early);
  while (n > 0 && !older_.empty()) {
    Older& o = older_.front();
    const std::size_t m = std::min(n, o.end - o.begin);
    o.begin += m;
    older_bytes_ -= m;
    n -= m;
    if (o.begin == o.end) {
      session_->keep_block({std::move(o.block), o.capacity});
      older_.pop_front();
    }
  }
  pending_begin_ += n;
  // A block no buffer shares any more is filled again from its start.
  if (pending() == 0 && pending_block_.use_count() == 1) pending_begin_ = pending_end_ = 0;
}

void H2Stream::move_pending(std::size_t room) {
  const std::size_t live = pending();
  if (live == 0 && pending_block_.use_count() == 1 && room <= pending_capacity_) {
    pending_begin_ = pending_end_ = 0;
    return;
  }
  H2Session::Block block = session_->take_block(live + room, block_capacity(live, room));
  std::size_t at = 0;
  for (const Older& o : older_) {
    std::memcpy(block.data.get() + at, o.block.get() + o.begin, o.end - o.begin);
    at += o.end - o.begin;
  }
  older_.clear();
  older_bytes_ = 0;
  if (pending_end_ > pending_begin_)
    std::memcpy(block.data.get() + at, pending_block_.get() + pending_begin_,
                pending_end_ - pending_begin_);
  session_->keep_block({std::move(pending_block_), pending_capacity_});
  pending_block_ = std::move(block.data);
  pending_capacity_ = block.capacity;
  pending_begin_ = 0;
  pending_end_ = live;
}

void H2Stream::start_block(std::size_t room) {
  H2Session::Block block = session_->take_block(room, block_capacity(0, room));
  if (pending_end_ > pending_begin_) {
    older_.push_back({std::move(pending_block_), pending_capacity_, pending_begin_, pending_end_});
    older_bytes_ += pending_end_ - pending_begin_;
  } else {
    session_->keep_block({std::move(pending_block_), pending_capacity_});
  }
  pending_block_ = std::move(block.data);
  pending_capacity_ = block.capacity;
  pending_begin_ = pending_end_ = 0;
}

std::size_t H2Stream::block_capacity(std::size_t live, std::size_t room) const {
  // Blocks hold a few messages of the size last asked for, so that few straddle two blocks.
  return std::max({kPendingBlock, 2 * (live + room), live + 4 * message_hint_});
}

void H2Stream::receive(const std::uint8_t* data, std::size_t len) {
  if (len > 0 && landed_ < landing_.size()) {
    std::size_t n = std::min(len, landing_.size() - landed_);
    std::memcpy(landing_.data() + landed_, data, n);
    landed_ += n;
    data += n;
    len -= n;
    credit(n);
    if (landed_ >= landing_min_) wake_reader();
  }
  if (len == 0) return;
  // The session may have read these bytes where they belong already (the capacity test: the end
  // of the block may be where another buffer starts). Otherwise they may still sit in this block
  // behind where they go (a read_body took the front), hence memmove.
  if (data != pending_block_.get() + pending_end_ || pending_end_ + len > pending_capacity_) {
    if (pending_end_ + len > pending_capacity_) {
      const std::size_t live = pending_end_ - pending_begin_;
      if (older_.empty() && assembling_ == 0 && (live == 0 || live < message_hint_)) {
        // At most the head of a message waits: it moves along, so that it stays in one piece.
        move_pending(len);
      } else {
        // Whole messages wait (the reader lags): they stay, and the block is filled up first.
        const std::size_t fits = pending_capacity_ - pending_end_;
        std::memmove(pending_block_.get() + pending_end_, data, fits);
        pending_end_ += fits;
        data += fits;
        len -= fits;
        start_block(len);
      }
    }
    std::memmove(pending_block_.get() + pending_end_, data, len);
  }
  pending_end_ += len;
  if (precredited_ < assembling_) {
    // Bytes a waiting read_body_buffer takes are the reader's already.
    const std::size_t taken = std::min(pending(), assembling_) - precredited_;
    precredited_ += taken;
    credit(taken);
    if (pending() >= assembling_) wake_reader();
  }
}

std::span<std::uint8_t> H2Stream::direct_room() {
  if (landed_ < landing_.size() || !pending_block_) return {};
  return {pending_block_.get() + pending_end_, pending_capacity_ - pending_end_};
}

void H2Stream::credit(std::size_t n) {
  if (closed_ || !session_->open()) return;
  nghttp2_session_consume_stream(session_->raw(), id_, n);
  session_->schedule_flush();
}

void H2Stream::wake_reader() {
  if (!reader_.waiting()) return;
  reader_.wake();
  if (session_->open()) session_->schedule_flush_behind();  // with what the reader sends next
}

void H2Stream::mark_remote_end() {
  remote_ended_ = true;
  wake_reader();
  on_remote_end();
}

void H2Stream::on_closed(const Status& failure) {
  closed_ = true;
  if (!remote_ended_) failure_ = failure;
  out_.clear();
  out_bytes_ = 0;
  reader_.wake();
  writer_.wake();
}

void H2Stream::queue_data(Buffer data) {
  if (closed_ || out_ended_ || data.empty()) return;
  out_bytes_ += data.size();
  out_.push_back({std::move(data)});
  resume_output();
}

asio::awaitable<bool> H2Stream::wait_writable() {
  while (!closed_ && out_bytes_ > session_->settings().send_high_water) {
    auto ec = co_await writer_.wait();
    if (ec) co_return false;
  }
  co_return !closed_;
}

void H2Stream::end_body(std::optional<Metadata> trailers) {
  if (closed_ || out_ended_) return;
  out_ended_ = true;
  trailers_out_ = std::move(trailers);
  resume_output();
}

void H2Stream::resume_output() {
  if (closed_ || !session_->open()) return;
  if (out_deferred_) {
    out_deferred_ = false;
    nghttp2_session_resume_data(session_->raw(), id_);
  }
  session_->schedule_flush();
}

nghttp2_data_provider H2Stream::data_provider() {
  nghttp2_data_provider p;
  p.source.ptr = this;
  p.read_callback = &H2Stream::read_callback;
  return p;
}

ssize_t H2Stream::read_callback(nghttp2_session* session, std::int32_t stream_id, std::uint8_t*,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  auto end_here = [&] {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s->trailers_out_) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nv = make_nv(*s->trailers_out_);
      nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
    }
  };
  if (s->out_.empty()) {
    if (!s->out_ended_) {
      s->out_deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    end_here();
    return 0;
  }
  const OutChunk& front = s->out_.front();
  std::size_t n = std::min(length, front.remaining());
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == front.remaining() && s->out_.size() == 1 && s->out_ended_) end_here();
  return static_cast<ssize_t>(n);
}

// ---- Session -----------------------------------------------------------------------------------

struct H2Session::WriteBatch {
  struct Segment {
    const std::uint8_t* external;  // nullptr: the bytes are in `staging` at `offset`
    std::size_t offset;
    std::size_t length;
  };
  std::string staging;
  std::vector<Segment> segments;
  std::vector<Buffer> holds;
  std::vector<asio::const_buffer> iovecs;
  std::size_t bytes = 0;

  void copy(const std::uint8_t* p, std::size_t n) {
    if (!segments.empty() && !segments.back().external &&
        segments.back().offset + segments.back().length == staging.size()) {
      segments.back().length += n;
    } else {
      segments.push_back({nullptr, staging.size(), n});
    }
    staging.append(reinterpret_cast<const char*>(p), n);
    bytes += n;
  }
  void reference(const Buffer& owner, const std::uint8_t* p, std::size_t n) {
    if (holds.empty() || holds.back().data() != owner.data()) holds.push_back(owner);
    segments.push_back({p, 0, n});
    bytes += n;
  }
  std::span<const asio::const_buffer> buffers() {
    iovecs.clear();
    for (const Segment& s : segments) {
      iovecs.emplace_back(s.external
                              ? s.external
                              : reinterpret_cast<const std::uint8_t*>(staging.data() + s.offset),
                          s.length);
    }
    return iovecs;
  }
  void clear() {
    staging.clear();
    segments.clear();
    holds.clear();
    bytes = 0;
  }
};

H2Session::H2Session(Socket socket, H2Settings settings)
    : socket_(std::move(socket)),
      settings_(settings),
      batch_(std::make_unique<WriteBatch>()),
      read_buffer_(kReadBufferSize) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

void H2Session::InputFrames::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n;
    if (preface_left > 0) {
      n = std::min(preface_left, bytes.size());
      preface_left -= n;
    } else if (payload_left > 0) {
      n = std::min(payload_left, bytes.size());
      payload_left -= n;
    } else {
      n = std::min(kFrameHeader - header_have, bytes.size());
      std::memcpy(header + header_have, bytes.data(), n);
      header_have += n;
      if (header_have == kFrameHeader) {
        header_have = 0;
        payload_left = (std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | header[2];
        const bool data = header[3] == NGHTTP2_DATA && !(header[4] & NGHTTP2_FLAG_PADDED);
        data_stream = data ? static_cast<std::int32_t>(((std::uint32_t{header[5]} & 0x7f) << 24) |
                                                       (std::uint32_t{header[6]} << 16) |
                                                       (std::uint32_t{header[7]} << 8) | header[8])
                           : 0;
        if (data) data_length = payload_left;
      }
    }
    bytes = bytes.subspan(n);
  }
}

void H2Session::start(bool server, std::span<const std::uint8_t> initial) {
  input_.preface_left = server ? NGHTTP2_CLIENT_MAGIC_LEN : 0;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, &H2Session::send_callback);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::send_data_callback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
  add_callbacks(cbs);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2 keeps every closed stream for the priority tree, up to the local
  // SETTINGS_MAX_CONCURRENT_STREAMS, which is unlimited: a long-lived connection grew by some
  // 280 bytes a call. Nothing here uses priorities.
  nghttp2_option_set_no_closed_streams(opt, 1);
  if (server) {
    nghttp2_session_server_new2(&session_, cbs, this, opt);
  } else {
    nghttp2_session_client_new2(&session_, cbs, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  std::vector<nghttp2_settings_entry> iv = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize}};
  if (!server) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(settings_.connection_window));
  if (!initial.empty()) process_input(initial);
  flush();
  if (session_) read_loop();
}

H2Session::Block H2Session::take_block(std::size_t at_least, std::size_t capacity) {
  if (spare_block_.data && spare_block_.capacity >= at_least &&
      spare_block_.data.use_count() == 1) {
    // The last buffer into it is gone; what its holder read of the block happened before.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::exchange(spare_block_, {});
  }
  return {std::make_shared_for_overwrite<std::uint8_t[]>(capacity), capacity};
}

void H2Session::keep_block(Block block) {
  // A stream's reader may take its last bytes after the stream is over: an idle connection
  // keeps none of its blocks.
  if (block.data && block.capacity >= kKeptBlock && !streams_.empty())
    spare_block_ = std::move(block);
}

void H2Session::attach(std::int32_t stream_id, std::shared_ptr<H2Stream> stream) {
  stream->id_ = stream_id;
  streams_[stream_id] = std::move(stream);
}

H2Stream* H2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<H2Stream> H2Session::find_shared(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second;
}

H2Session::ReadTarget H2Session::read_target() {
  const std::span<std::uint8_t> whole(read_buffer_);
  if (input_.data_stream == 0 || input_.data_length < kDirectRead) return {whole};
  H2Stream* s = find(input_.data_stream);
  if (!s) return {whole};
  std::span<std::uint8_t> room = s->direct_room();
  if (input_.payload_left == 0) {
    // Between two large DATA frames of a stream: the next header alone, and behind it what is
    // likely the payload of the stream's next frame (at most the frame size we allow). Should it
    // be another frame, nghttp2 reads it from there all the same, and the stream whose bytes
    // they are copies them out.
    room = room.first(std::min<std::size_t>(room.size(), kMaxFrameSize));
    if (room.size() < kDirectRead) return {whole};
    return {whole.first(kFrameHeader - input_.header_have), room, s->pending_block_};
  }
  room = room.first(std::min(room.size(), input_.payload_left));
  if (room.size() < kDirectRead) return {whole};
  // Inside a payload: the socket need not wake us before the rest of it is in, or what a waiting
  // reader still lacks.
  return {{}, room, s->pending_block_, std::min(room.size(), s->bytes_awaited())};
}

void H2Session::set_read_low_water(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  if (n == read_low_water_) return;
  const int v = static_cast<int>(n);
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0)
    read_low_water_ = n;
}

void H2Session::lower_read_low_water(std::size_t n) {
  if (session_ && n < read_low_water_) set_read_low_water(n);
}

void H2Session::read_loop() {
  ReadTarget target = read_target();
  set_read_low_water(target.low_water);
  const std::array<asio::mutable_buffer, 2> buffers = {
      asio::buffer(target.head.data(), target.head.size()),
      asio::buffer(target.body.data(), target.body.size())};
  socket_.async_read_some(
      buffers, continuation([self = shared_from_this(), target = std::move(target)](
                                boost::system::error_code ec, std::size_t n) {
        if (!self->session_) return;
        if (ec) {
          self->close(connection_lost_status(
              ec == asio::error::eof ? "the peer closed the connection" : ec.message()));
          return;
        }
        const std::size_t in_head = std::min(n, target.head.size());
        if (in_head > 0) self->process_input(target.head.first(in_head));
        if (n > in_head && self->session_) self->process_input(target.body.first(n - in_head));
        if (self->session_) self->read_loop();
      }));
}

void H2Session::process_input(std::span<const std::uint8_t> bytes) {
  input_.feed(bytes);
  receiving_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  receiving_ = false;
  if (rv < 0) {
    close(connection_lost_status(nghttp2_strerror(static_cast<int>(rv))));
    return;
  }
  flush();
}

void H2Session::schedule_flush() {
  // While input is processed, its flush at the end sends what the callbacks submit.
  if (!receiving_) schedule_flush_behind();
}

void H2Session::schedule_flush_behind() {
  if (flush_scheduled_ || !session_) return;
  flush_scheduled_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void H2Session::flush() {
  if (writing_ || !session_) return;
  if (int rv = nghttp2_session_send(session_); rv != 0) {
    close(connection_lost_status(nghttp2_strerror(rv)));
    return;
  }
  if (batch_->bytes == 0) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
      close(Status(StatusCode::unavailable, "connection closed"));
    return;
  }
  writing_ = true;
  asio::async_write(
      socket_, batch_->buffers(),
      continuation([self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        self->batch_->clear();
        if (ec) {
          self->close(connection_lost_status(ec.message()));
          return;
        }
        self->flush();
      }));
}

void H2Session::close(const Status& reason) {
  if (!session_) return;
  auto streams = std::move(streams_);
  streams_.clear();
  nghttp2_session_del(session_);
  session_ = nullptr;
  for (auto& [id, s] : streams) s->on_closed(reason);
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  on_session_closed(reason);
}

ssize_t H2Session::send_callback(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                 int, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (self->batch_->bytes >= kBatchLimit) return NGHTTP2_ERR_WOULDBLOCK;
  self->batch_->copy(data, length);
  return static_cast<ssize_t>(length);
}

int H2Session::send_data_callback(nghttp2_session*, nghttp2_frame* frame,
                                  const std::uint8_t* framehd, std::size_t length,
                                  nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (self->batch_->bytes >= kBatchLimit) return NGHTTP2_ERR_WOULDBLOCK;
  if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // we never pad
  self->batch_->copy(framehd, 9);
  while (length > 0 && !s->out_.empty()) {
    H2Stream::OutChunk& c = s->out_.front();
    std::size_t n = std::min(length, c.remaining());
    self->batch_->reference(c.data, c.data.data() + c.offset, n);
    c.offset += n;
    length -= n;
    s->out_bytes_ -= n;
    if (c.remaining() == 0) s->out_.pop_front();
  }
  if (s->out_bytes_ <= self->settings_.send_high_water) s->writer_.wake();
  return 0;
}

int H2Session::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  nghttp2_session_consume_connection(session, len);
  if (H2Stream* s = self->find(stream_id)) {
    s->receive(data, len);
  } else {
    nghttp2_session_consume_stream(session, stream_id, len);
  }
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(it->second);
  self->streams_.erase(it);
  if (self->streams_.empty()) self->spare_block_ = {};  // an idle connection keeps no memory
  s->on_closed(stream_reset_status(error_code));
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (int rv = self->on_frame(*frame); rv != 0) return rv;
  bool body_frame = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
  if (body_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (H2Stream* s = self->find(frame->hd.stream_id)) s->mark_remote_end();
  }
  return 0;
}

}  // namespace nolt::grpc
