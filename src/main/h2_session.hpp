#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "args/settings.hpp"
#include "main/tls.hpp"
#include "server/http/message.hpp"

struct nghttp2_session;

namespace tovu {

struct H2Limits {
  // Request-body bytes a stream may have in flight, so at most this much is held per stream while
  // a handler is slower than the client.
  std::uint32_t stream_window = 1 << 20;
  // Shared by all streams of the connection; larger than one stream's so parallel uploads flow.
  std::uint32_t connection_window = 4 << 20;
  std::uint32_t max_concurrent_streams = 100;
  // Request-body bytes read and dropped after a complete answer before the stream is reset.
  std::uint64_t drop_limit = 16 << 20;
  // Request header bytes per stream (names and values), beyond which the stream is reset.
  std::size_t max_header_bytes = 64 * 1024;
  // Request header bytes of all open streams together; a stream that would pass it is reset.
  std::size_t max_connection_header_bytes = 1 << 20;
  // Streams reset and frames refused for the peer's faults before the connection is closed: a
  // client that keeps provoking them is attacking, not confused.
  std::uint32_t max_peer_errors = 100;
  // Output gathered in memory for one write.
  std::size_t flush_bytes = 64 * 1024;
  // Answers of one connection that may keep their file or stream open while the peer keeps their
  // own window shut for |stalled_body_grace| seconds or more; past it, those stalled longest are
  // reset, so a connection holds that many descriptors for stalled answers at most.
  std::uint32_t max_stalled_bodies = 16;
  std::uint32_t stalled_body_grace = 5;
  // While the process is short of descriptors, a connection whose every stream has waited on the
  // peer this many seconds is closed rather than kept to the stall timeout.
  std::uint32_t short_descriptors_stall = 2;
};

// The server side of one HTTP/2 connection without any I/O of its own: bytes read from the peer go
// in through receive(), frames to send come out of prepare_output(). The transport (a socket loop in
// production, a test in memory) moves the bytes and waits on wait_for_output().
//
// Each request runs as its own coroutine on |executor|, the connection's thread, so nothing here
// takes a lock. Request bodies are flow-controlled by what the handler has read: the window opens
// only as the handler consumes data. Streamed response bodies are produced a chunk ahead of what
// the peer accepts; text bodies are framed where they are and file bodies are read straight into the
// output, without a copy in between.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using Handler = std::function<boost::asio::awaitable<server::Response>(server::Request&)>;
  // Answers a request on the spot, into the response the stream keeps from one request to the
  // next, when that needs no waiting (a kept file, the health answer): true when it did, false to
  // leave the request to the Handler.
  using QuickHandler = std::function<bool(server::Request&, server::Response&)>;

  // One piece of output: |size| bytes at |data|.
  struct OutputPiece {
    const char* data;
    std::size_t size;
  };

  static std::shared_ptr<H2Session> create(boost::asio::any_io_executor executor, Handler handler,
                                           H2Limits limits = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  void set_quick_handler(QuickHandler quick) { quick_ = std::move(quick); }

  // Takes bytes read from the peer, starting requests whose headers are complete. Returns false
  // once the connection is beyond use; it should then be closed.
  bool receive(std::span<const char> bytes);

  // Gathers the frames ready to go, about |flush_bytes| at most, as pieces that stay valid until
  // output_written(). Empty when nothing is ready.
  const std::vector<OutputPiece>& prepare_output();
  // The buffers of the last prepare_output() are on their way; their memory may be reused.
  void output_written();

  // True once there is nothing more to read or write: GOAWAY exchanged and every stream closed, or a
  // fatal error.
  bool finished() const;
  // Completes after new output may have become ready (or at once after a spurious wake-up).
  boost::asio::awaitable<void> wait_for_output();
  // The transport is gone: every request stops at its next read, write or body chunk.
  void close();

  // Applies |timeouts| at |now| (the worker's watch clock, which also stamps the session's
  // activity): resets streams whose body or answer has not moved for |stall|, and ends with GOAWAY
  // a connection idle for |idle| or stuck in a header block for |head|. Resets the stalled answers
  // past |max_stalled_bodies|. Returns true when the connection should be cut at once: a fatal
  // error, a GOAWAY the peer has not taken in time, or, with |descriptors_short|, every stream
  // waiting on the peer for |short_descriptors_stall|.
  bool check_timeouts(std::uint32_t now, const args::Timeouts& timeouts, bool descriptors_short = false);

  // A graceful stop: GOAWAY tells the peer to open no more streams, those already open run to
  // their end, and then the session finishes.
  void drain();

  // Request-body bytes received and not yet read by handlers, over all streams.
  std::size_t request_bytes_held() const;
  // Response-body bytes produced and not yet handed to the transport, and output not yet written.
  std::size_t response_bytes_held() const;

 private:
  struct StreamState;
  struct Stream;
  struct Callbacks;
  class BodyReader;

  H2Session(boost::asio::any_io_executor executor, Handler handler, H2Limits limits);

  void kick();
  void after_io();
  void start_ready();
  void start_request(std::shared_ptr<Stream> stream);
  bool answer_now(const std::shared_ptr<Stream>& stream);
  boost::asio::awaitable<void> run_request(std::shared_ptr<Stream> stream);
  boost::asio::awaitable<void> run_pump(std::shared_ptr<Stream> stream);
  bool submit_response(Stream& stream);
  void add_field(Stream& stream, std::string_view name, std::string_view value);
  void retire_written();
  boost::asio::awaitable<void> pump_body(Stream& stream);
  boost::asio::awaitable<void> wait(Stream& stream);
  void consume(Stream& stream, std::size_t size);
  std::int32_t send_window(const Stream& stream) const;
  void drop_body(Stream& stream, std::size_t size);
  void reset(Stream& stream, std::uint32_t error_code);
  void discard_body(Stream& stream);
  void peer_error();
  void go_away(std::uint32_t error_code);
  void finish_drain_if_done();
  void wake_window_waiters(std::int32_t stream_id);
  void append_out(const void* data, std::size_t size);
  char* extend_out(std::size_t size);
  void retract_out(std::size_t size);
  void append_external(const char* data, std::size_t size);
  bool output_full() const;
  int send_data(Stream& stream, const std::uint8_t* header, std::size_t length, std::size_t padding);

  boost::asio::any_io_executor executor_;
  Handler handler_;
  QuickHandler quick_;
  H2Limits limits_;
  nghttp2_session* session_ = nullptr;
  boost::asio::steady_timer wake_;
  bool closed_ = false;
  bool broken_ = false;
  std::uint32_t last_activity_;
  std::uint32_t going_away_since_ = 0;  // watch clock when GOAWAY was submitted
  std::uint32_t peer_errors_ = 0;
  bool draining_ = false;
  std::size_t header_bytes_ = 0;  // of the open streams

  using StreamMap = std::unordered_map<std::int32_t, std::shared_ptr<Stream>>;
  StreamMap streams_;
  // Closed streams whose response bytes may still be referenced by output not yet written.
  std::vector<std::shared_ptr<Stream>> retired_;
  // Streams done with, and map nodes, kept for the next streams: a request answered from kept
  // facts then allocates nothing, its fields and answer reusing the texts of an earlier one.
  std::vector<std::shared_ptr<Stream>> spare_streams_;
  std::vector<StreamMap::node_type> spare_nodes_;
  // Streams whose headers are complete, started in one later turn of the event loop (when
  // |start_posted_|): by then the thread's other connections have read their requests too, and one
  // look for changed files covers them all.
  std::vector<std::shared_ptr<Stream>> ready_;
  bool start_posted_ = false;
  // Streams whose dropped request body ran past the limit.
  std::vector<std::int32_t> finish_resets_;
  std::size_t unconsumed_on_close_ = 0;

  // Output: frames copied into |out_| (file bytes read in among them), response text bodies
  // referenced where they are.
  struct Piece {
    enum class Kind : std::uint8_t { Out, External } kind;
    std::size_t size;
    std::size_t offset;      // Out: into |out_|
    const char* external;    // External
  };
  // Grows without initialising what it adds, so file bytes are read straight into place.
  struct OutBuffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  } out_;
  std::vector<Piece> pieces_;
  std::vector<OutputPiece> output_;
  std::size_t out_pending_ = 0;  // bytes in memory: |out_| and the text bodies referenced
};

class Watch;

// Serves HTTP/2 on an established connection until it ends; |initial| holds bytes already read
// (the connection preface on plain TCP). |watch| is the connection's: from here on it applies
// |timeouts| through the session and cuts the connection when they call for it. Never throws.
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket& socket, std::shared_ptr<H2Session> session,
                                      std::span<const char> initial, Watch& watch, const args::Timeouts& timeouts);
boost::asio::awaitable<void> serve_h2(TlsStream& stream, std::shared_ptr<H2Session> session,
                                      std::span<const char> initial, Watch& watch, const args::Timeouts& timeouts);

}  // namespace tovu
