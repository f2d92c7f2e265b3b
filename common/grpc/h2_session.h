// H2Session: one HTTP/2 connection driven by nghttp2 over an Asio stream socket (TCP or Unix),
// shared by the server and the client. nghttp2 does framing, HPACK and flow control; this class
// moves bytes between it and the socket and keeps the per-stream bodies:
//
// - Incoming DATA is credited to the connection window at once and to the stream window only
//   when the application takes it, so a stream whose reader does not ask holds its peer back
//   (at most one stream window is buffered per stream). A waiting reader's bytes are copied
//   straight from the socket buffer into its destination; a message read whole (read_body_buffer)
//   is assembled where its bytes arrive and handed out from there, not copied again (but for one
//   that arrived while its reader lagged and straddles two blocks). The payload of a large DATA
//   frame is read from the socket straight into the block its stream keeps received bytes in, so
//   those bytes are not copied at all on the way in.
// - Outgoing DATA is never copied: the socket writes from the Buffer the caller queued
//   (nghttp2's no-copy data path), gathered with the small frames of the same turn.
//
// Everything runs on the socket's executor, which must be a strand; a stream's methods are called
// there too. The session lives as long as someone holds it (its read and write loops do while the
// connection is open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "common/core/status.h"
#include "common/grpc/buffer.h"
#include "common/grpc/metadata.h"
#include "common/grpc/waiter.h"

namespace nolt::grpc {

using Socket = asio::generic::stream_protocol::socket;

struct H2Settings {
  // The window we grant every stream: how far a peer may run ahead of a reader that does not ask.
  // Four messages of the default receive limit: nghttp2 returns credit in halves of the window,
  // and a window of one message left a sender of such messages waiting for credit on every
  // message while its reader decoded the previous one.
  std::uint32_t stream_window = 4 * ((4 << 20) + (64 << 10));
  // The connection window; stream windows bound the buffering, this only bounds bytes in flight.
  std::uint32_t connection_window = 32 << 20;
  // A sender waits while more than this is queued on its stream and not yet written.
  std::size_t send_high_water = 1 << 20;
};

class H2Session;

// One stream's two bodies. Created by the session's owner (server or client), registered with
// attach(); it outlives its nghttp2 stream as long as a handler holds it.
class H2Stream {
 public:
  explicit H2Stream(std::shared_ptr<H2Session> session);
  virtual ~H2Stream() = default;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  std::int32_t id() const { return id_; }
  asio::any_io_executor executor() const;
  bool closed() const { return closed_; }

  // Body in: see HttpExchange::read and read_buffer.
  asio::awaitable<StatusResult<std::size_t>> read_body(std::span<std::uint8_t> dst,
                                                       std::size_t min);
  asio::awaitable<StatusResult<Buffer>> read_body_buffer(std::size_t n);
  bool remote_ended() const { return remote_ended_; }
  const Metadata& trailers_in() const { return trailers_in_; }

  // Body out. queue_data() adds to the body; wait_writable() waits while too much is queued;
  // end_body() ends it, with trailers when given.
  void queue_data(Buffer data);
  asio::awaitable<bool> wait_writable();
  void end_body(std::optional<Metadata> trailers);

 protected:
  friend class H2Session;

  // The stream is over (both sides ended, reset, or the connection is gone); `failure` is the
  // status pending reads get when the body had not ended.
  virtual void on_closed(const Status& failure);
  virtual void on_remote_end() {}

  nghttp2_data_provider data_provider();
  void resume_output();

  std::shared_ptr<H2Session> session_;
  std::int32_t id_ = -1;
  Metadata trailers_in_;
  bool closed_ = false;

 private:
  struct OutChunk {
    Buffer data;
    std::size_t offset = 0;
    std::size_t remaining() const { return data.size() - offset; }
  };

  static ssize_t read_callback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void* user_data);
  std::size_t pending() const { return older_bytes_ + pending_end_ - pending_begin_; }
  // How many more bytes the waiting read_body_buffer needs; SIZE_MAX when none waits.
  std::size_t bytes_awaited() const {
    return assembling_ == 0 ? SIZE_MAX : assembling_ - std::min(assembling_, pending());
  }
  // The first pending bytes that lie together in one block, and that block.
  std::span<const std::uint8_t> front() const;
  const std::shared_ptr<std::uint8_t[]>& front_block() const;
  void take_from_pending(std::span<std::uint8_t> dst, std::size_t& filled);
  // Takes n pending bytes, crediting those not credited yet.
  void advance(std::size_t n);
  // A new block for the pending bytes and `room` more.
  void move_pending(std::size_t room);
  // A new block for `room` more bytes behind the pending ones, which stay where they are.
  void start_block(std::size_t room);
  std::size_t block_capacity(std::size_t live, std::size_t room) const;
  void receive(const std::uint8_t* data, std::size_t len);
  // The free tail of the pending block, where the socket may be read into: received bytes land
  // there anyway unless a read_body waits with a destination of its own (then empty).
  std::span<std::uint8_t> direct_room();
  void credit(std::size_t n);
  void wake_reader();
  void mark_remote_end();

  // In. Received bytes no reader has taken are those of the older blocks, then
  // [pending_begin_, pending_end_) of the pending block, which received bytes go on into. A block
  // is only ever written past pending_end_, so the buffers read_body_buffer hands out of it never
  // change. A reader that lags leaves its bytes in blocks of a few messages, not in one block of
  // the stream window that each new block would copy whole again.
  struct Older {
    std::shared_ptr<std::uint8_t[]> block;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::deque<Older> older_;
  std::size_t older_bytes_ = 0;
  std::shared_ptr<std::uint8_t[]> pending_block_;
  std::size_t pending_capacity_ = 0;
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  // Of the pending bytes, the first precredited_ are credited already: those of a waiting
  // read_body_buffer, which wants assembling_ bytes.
  std::size_t precredited_ = 0;
  std::size_t assembling_ = 0;
  std::size_t message_hint_ = 0;  // the size read_body_buffer last asked for
  std::span<std::uint8_t> landing_;
  std::size_t landed_ = 0;
  std::size_t landing_min_ = 0;
  bool remote_ended_ = false;
  std::optional<Status> failure_;
  Waiter reader_;

  // Out.
  std::deque<OutChunk> out_;
  std::size_t out_bytes_ = 0;
  bool out_ended_ = false;
  bool out_deferred_ = false;
  std::optional<Metadata> trailers_out_;
  Waiter writer_;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(Socket socket, H2Settings settings);
  virtual ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  bool open() const { return session_ != nullptr; }
  Socket::executor_type executor() { return socket_.get_executor(); }
  nghttp2_session* raw() { return session_; }
  const H2Settings& settings() const { return settings_; }

  // Sends what nghttp2 has queued, soon (coalesces the submissions of one strand turn).
  void schedule_flush();
  // The same, behind the work this turn has queued on the strand (a handler it started, a reader
  // it woke), so that what the work submits goes out with the same write.
  void schedule_flush_behind();
  // Ends the connection: every stream is closed with `reason`.
  void close(const Status& reason);

 protected:
  // Creates the nghttp2 session (`server` or client) with our callbacks plus the owner's, sends
  // the local settings and starts reading; `initial` is input already read from the socket.
  void start(bool server, std::span<const std::uint8_t> initial);
  void attach(std::int32_t stream_id, std::shared_ptr<H2Stream> stream);
  H2Stream* find(std::int32_t stream_id);
  std::shared_ptr<H2Stream> find_shared(std::int32_t stream_id);

  // Hooks for the owner: its own nghttp2 callbacks (header callbacks get this session as their
  // user data), each received frame before the session marks an END_STREAM, and the end.
  virtual void add_callbacks(nghttp2_session_callbacks* callbacks) = 0;
  virtual int on_frame(const nghttp2_frame&) { return 0; }
  virtual void on_session_closed(const Status&) {}

 private:
  friend class H2Stream;
  struct WriteBatch;

  // Follows the frame boundaries of the input given to nghttp2, so that the socket can be read
  // straight into the stream a DATA payload belongs to.
  struct InputFrames {
    std::size_t preface_left = 0;  // the client's connection preface, before any frame
    std::uint8_t header[9];
    std::size_t header_have = 0;
    std::size_t payload_left = 0;  // of the current frame
    std::int32_t data_stream = 0;  // the current frame is an unpadded DATA frame of this stream
    std::size_t data_length = 0;   // of the last DATA frame
    void feed(std::span<const std::uint8_t> bytes);
  };

  static ssize_t send_callback(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                               int flags, void* user_data);
  static int send_data_callback(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                std::size_t length, nghttp2_data_source* source, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);

  // Where the next read goes: the read buffer (head), then a stream's block (body) when the
  // next bytes are likely DATA payload of that stream; `hold` keeps the block while the socket
  // writes into it.
  struct ReadTarget {
    std::span<std::uint8_t> head;
    std::span<std::uint8_t> body;
    std::shared_ptr<std::uint8_t[]> hold;
    std::size_t low_water = 1;  // bytes the socket should hold before it wakes the read
  };
  ReadTarget read_target();

  // Stream blocks: a stream that moves to a new block leaves the old one here (a large one), and
  // the next move that fits in it takes it back once no buffer points into it. A stream of large
  // messages so alternates between two blocks instead of taking fresh memory each time, whose
  // pages the kernel faults in and zeroes again (and that jemalloc, at these sizes, returns to
  // the system as soon as they are freed).
  struct Block {
    std::shared_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
  };
  Block take_block(std::size_t at_least, std::size_t capacity);
  void keep_block(Block block);
  // SO_RCVLOWAT, on TCP: the read into a large DATA payload completes once the rest of it is in,
  // not with each few segments the peer sends, so a large message takes fewer and larger reads.
  void set_read_low_water(std::size_t n);
  // Lowers it to n if it is higher, while the session is open: a reader that starts waiting
  // needs only n more bytes.
  void lower_read_low_water(std::size_t n);
  void read_loop();
  void process_input(std::span<const std::uint8_t> bytes);
  void flush();

  Socket socket_;
  H2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::unique_ptr<WriteBatch> batch_;
  std::vector<std::uint8_t> read_buffer_;
  InputFrames input_;
  std::size_t read_low_water_ = 1;  // the socket's SO_RCVLOWAT
  Block spare_block_;               // at most one, and only while a stream is open
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool receiving_ = false;
};

// The status a stream's pending work gets when the peer reset it or the connection went away.
Status stream_reset_status(std::uint32_t h2_error_code);
Status connection_lost_status(std::string_view why);

// Builds nghttp2 header entries that point into `headers` (which must outlive the call that
// submits them).
std::vector<nghttp2_nv> make_nv(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace nolt::grpc
