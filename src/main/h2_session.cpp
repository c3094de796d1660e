#include "main/h2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "main/descriptors.hpp"
#include "main/http_fields.hpp"
#include "main/watchdog.hpp"
#include "server/downloads/file_cache.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace tovu {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Stream bodies are produced in pieces of this size, at most two ahead per stream.
constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;
// Finished streams a connection keeps for its next ones: enough for a client's usual parallel
// requests, few enough that a connection left open holds little.
constexpr std::size_t kSpareStreams = 16;
// A connection whose reads fill the buffer is carrying a request body: reading it in larger pieces
// takes fewer system calls and fewer passes through the session per byte.
constexpr std::size_t kBulkReadBuffer = 256 * 1024;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Headers that describe an HTTP/1.1 connection and are forbidden in HTTP/2, and the ones the
// adapter writes itself.
bool skipped_response_header(std::string_view name) {
  return name == "content-length" || name == "date" || name == "connection" || name == "transfer-encoding" ||
         name == "keep-alive" || name == "proxy-connection" || name == "upgrade";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// A field whose text outlives the frame: the library takes it as it is, without a copy. Names must
// then be lower case already (the library lower-cases only what it copies).
nghttp2_nv make_kept_nv(std::string_view name, std::string_view value) {
  const bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return make_nv(name, value,
                 NGHTTP2_NV_FLAG_NO_COPY_VALUE | (lower ? NGHTTP2_NV_FLAG_NO_COPY_NAME : NGHTTP2_NV_FLAG_NONE));
}

// nghttp2 takes and gives back a dozen small blocks for every stream (the stream, its frames, the
// copies of header fields). A burst of streams overflows glibc's small per-thread cache, after
// which every block goes the long way through malloc, so the blocks freed on a worker thread are
// kept there, by size, for the next streams: at most kCachedBytes per thread.
class BlockCache {
 public:
  static void* allocate(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;  // its class would overflow
    const std::size_t size_class = class_of(size);
    Cache& cache = local();
    if (size_class < kClasses && cache.free[size_class]) {
      Block* block = cache.free[size_class];
      cache.free[size_class] = block->next;
      cache.bytes -= capacity_of(size_class);
      return payload(block);
    }
    // Rounded up to the class's size whatever the class, so a block's capacity is known from it.
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + capacity_of(size_class)));
    if (!block) return nullptr;
    block->size_class = size_class;
    return payload(block);
  }

  static void release(void* pointer) {
    if (!pointer) return;
    Block* block = block_of(pointer);
    Cache& cache = local();
    if (block->size_class < kClasses && cache.bytes + capacity_of(block->size_class) <= kCachedBytes) {
      block->next = cache.free[block->size_class];
      cache.free[block->size_class] = block;
      cache.bytes += capacity_of(block->size_class);
      return;
    }
    std::free(block);
  }

  static void* reallocate(void* pointer, std::size_t size) {
    if (!pointer) return allocate(size);
    const std::size_t capacity = capacity_of(block_of(pointer)->size_class);
    if (size <= capacity) return pointer;
    void* grown = allocate(size);
    if (!grown) return nullptr;
    std::memcpy(grown, pointer, capacity);
    release(pointer);
    return grown;
  }

  static const nghttp2_mem* mem() {
    static const nghttp2_mem kMem{
        nullptr,
        [](size_t size, void*) { return allocate(size); },
        [](void* pointer, void*) { release(pointer); },
        [](size_t count, size_t size, void*) -> void* {
          if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
          void* pointer = allocate(count * size);
          if (pointer) std::memset(pointer, 0, count * size);
          return pointer;
        },
        [](void* pointer, size_t size, void*) { return reallocate(pointer, size); },
    };
    return &kMem;
  }

 private:
  static constexpr std::size_t kStep = 64;
  static constexpr std::size_t kClasses = 16;  // blocks up to 1 KiB are kept
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kCachedBytes = 0;  // every block back to malloc, where ASan watches it
#else
  static constexpr std::size_t kCachedBytes = 256 * 1024;
#endif

  // The header before each block: its size class, and while cached, the next cached block.
  struct alignas(std::max_align_t) Block {
    std::size_t size_class;  // kClasses and above: not kept, freed at once
    Block* next;
  };
  struct Cache {
    Block* free[kClasses] = {};
    std::size_t bytes = 0;
    ~Cache() {
      for (Block* head : free) {
        while (head) std::free(std::exchange(head, head->next));
      }
    }
  };

  static std::size_t class_of(std::size_t size) { return size == 0 ? 0 : (size - 1) / kStep; }
  static std::size_t capacity_of(std::size_t size_class) { return (size_class + 1) * kStep; }
  static void* payload(Block* block) { return block + 1; }
  static Block* block_of(void* pointer) { return static_cast<Block*>(pointer) - 1; }
  static Cache& local() {
    thread_local Cache cache;
    return cache;
  }
};

}  // namespace

// The handler's view of a request body: bytes come out of the stream's buffer, and reading them
// is what opens the flow-control window again.
class H2Session::BodyReader final : public server::BodyReader {
 public:
  BodyReader(H2Session& session, Stream& stream) : session_(session), stream_(stream) {}
  asio::awaitable<std::size_t> read_some(std::span<char> out) override;

 private:
  H2Session& session_;
  Stream& stream_;
};

// What a stream starts each exchange with. Kept apart from the stream's texts, so a stream taken
// up again for a new exchange starts from the same state as a new one in a single assignment.
struct H2Session::StreamState {
  // Watch clock when the stream last moved: headers began, body data arrived, answer data framed.
  std::uint32_t progress_at = 0;
  std::size_t header_bytes = 0;
  // Of the request's header list: the first |header_count| are this request's, the rest are kept
  // from earlier ones for their storage.
  std::size_t header_count = 0;
  bool head = false;
  bool closed = false;      // finished, reset by either side, or the connection is gone
  bool body_ended = false;  // the client has sent END_STREAM
  bool answered = false;    // the whole response has been framed
  bool started = false;     // the headers are complete and the handler runs
  bool body_discarded = false;  // the handler is done: body data is dropped as it arrives
  bool window_wait = false;     // the body pump waits for the peer to open its window
  std::uint64_t dropped = 0;  // request-body bytes thrown away after the answer
  bool continue_pending = false;

  // A reader waiting with nothing held: body data goes straight into its memory, |delivered| bytes
  // so far, instead of through |in|.
  std::span<char> waiting;
  std::size_t delivered = 0;
  // Request body received and not yet read: in[in_begin, in_end).
  std::unique_ptr<char[]> in;
  std::size_t in_capacity = 0;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;

  // The answer's own fields, kept with it: the library refers to them until the frame is sent.
  char status_text[8];
  char length_text[24];
  char date_text[32];
  enum class Source { None, Text, File, Pumped } source = Source::None;
  std::string_view text_left;  // Text: what is still to be framed, inside response.body
  // File: the part of the file body still to be framed; the descriptor belongs to response.body.
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  // Pumped: two chunk slots used in turn; |full| of them hold data from |head_slot| on.
  std::unique_ptr<char[]> chunks;
  std::array<std::size_t, 2> chunk_len{};
  std::size_t chunk_pos = 0;
  int head_slot = 0;
  int full = 0;
  bool pump_done = false;
  bool deferred = false;
};

// One request/response exchange. Shared by the session (while open) and the request's coroutine.
struct H2Session::Stream : StreamState {
  Stream(H2Session& session, std::int32_t stream_id, asio::any_io_executor executor)
      : id(stream_id), wake(std::move(executor)), reader(session, *this) {
    progress_at = watch_clock();
    request.body = &reader;
    request.headers.reserve(12);  // what a browser sends, without growing step by step
  }

  // Takes the stream up again as |stream_id|, keeping the storage of its texts.
  void reuse(std::int32_t stream_id) {
    static_cast<StreamState&>(*this) = StreamState{};
    id = stream_id;
    progress_at = watch_clock();
    request.method.clear();
    request.target.clear();
    request.scheme_authority.clear();
    request.reads = 0;
    scheme.clear();
    authority.clear();
    cookies.clear();
    response.status = 200;
  }

  // Lets go of what the finished answer holds open (a file, a body stream) and of storage too
  // large to keep. False when the stream is not worth keeping.
  bool release() {
    if (!std::holds_alternative<std::string>(response.body)) response.body = std::monostate{};
    in.reset();
    chunks.reset();
    const auto* text = std::get_if<std::string>(&response.body);
    return !(text && text->capacity() > 64 * 1024) && response.headers.size() <= 32 &&
           request.headers.size() <= 32 && header_bytes <= 16 * 1024;
  }

  std::int32_t id;
  server::Request request;
  std::string scheme;
  std::string authority;
  std::string cookies;
  // A waiting body reader or body pump; woken by cancel().
  asio::steady_timer wake;
  BodyReader reader;
  server::Response response;

  std::size_t held_in() const { return in_end - in_begin; }
  std::size_t held_out() const {
    std::size_t n = 0;
    for (int i = 0; i < full; ++i) n += chunk_len[static_cast<std::size_t>((head_slot + i) % 2)];
    return n - chunk_pos;
  }
};

asio::awaitable<std::size_t> H2Session::BodyReader::read_some(std::span<char> out) {
  if (out.empty()) co_return 0;
  for (;;) {
    if (stream_.closed || session_.closed_) {
      throw boost::system::system_error(asio::error::connection_reset);
    }
    if (std::size_t held = stream_.held_in()) {
      std::size_t n = std::min(held, out.size());
      std::memcpy(out.data(), stream_.in.get() + stream_.in_begin, n);
      stream_.in_begin += n;
      if (stream_.in_begin == stream_.in_end) stream_.in_begin = stream_.in_end = 0;
      session_.consume(stream_, n);
      co_return n;
    }
    if (stream_.body_ended) co_return 0;
    if (stream_.continue_pending) {
      // The client holds the body back until told to go on; tell it only once it is wanted.
      stream_.continue_pending = false;
      static constexpr std::string_view kStatus = ":status", kContinue = "100";
      nghttp2_nv nv = make_nv(kStatus, kContinue);
      if (nghttp2_submit_headers(session_.session_, NGHTTP2_FLAG_NONE, stream_.id, nullptr, &nv, 1, nullptr) == 0) {
        session_.kick();
      }
    }
    stream_.waiting = out;
    co_await session_.wait(stream_);
    stream_.waiting = {};
    if (const std::size_t n = std::exchange(stream_.delivered, 0)) {
      session_.consume(stream_, n);
      co_return n;
    }
  }
}

// nghttp2 calls back into C; every callback forwards to the session and never throws.
struct H2Session::Callbacks {
  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static Stream* find(H2Session& s, std::int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    try {
      std::shared_ptr<Stream> stream;
      if (s.spare_streams_.empty()) {
        stream = std::make_shared<Stream>(s, id, s.executor_);
      } else {
        stream = std::move(s.spare_streams_.back());
        s.spare_streams_.pop_back();
        stream->reuse(id);
      }
      if (s.spare_nodes_.empty()) {
        s.streams_.emplace(id, std::move(stream));
      } else {
        StreamMap::node_type node = std::move(s.spare_nodes_.back());
        s.spare_nodes_.pop_back();
        node.key() = id;
        node.mapped() = std::move(stream);
        s.streams_.insert(std::move(node));
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data, size_t name_len,
                       const uint8_t* value_data, size_t value_len, uint8_t, void* user_data) noexcept {
    // Trailers are accepted and dropped.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = self(user_data);
    Stream* stream = find(s, frame->hd.stream_id);
    if (!stream) return 0;
    stream->header_bytes += name_len + value_len + 32;
    s.header_bytes_ += name_len + value_len + 32;
    if (stream->header_bytes > s.limits_.max_header_bytes || s.header_bytes_ > s.limits_.max_connection_header_bytes) {
      s.peer_error();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the library resets the stream
    }
    std::string_view name(reinterpret_cast<const char*>(name_data), name_len);
    std::string_view value(reinterpret_cast<const char*>(value_data), value_len);
    try {
      auto& request = stream->request;
      if (!name.empty() && name[0] == ':') {
        if (name == ":method") request.method = value;
        else if (name == ":path") request.target = value;
        else if (name == ":scheme") stream->scheme = value;
        else if (name == ":authority") stream->authority = value;
      } else if (name == "cookie") {
        // HTTP/2 may split cookies into several fields; handlers see the one HTTP/1.1 line.
        if (!stream->cookies.empty()) stream->cookies += "; ";
        stream->cookies += value;
      } else {
        s.add_field(*stream, name, value);
      }
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    H2Session& s = self(user_data);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
      s.wake_window_waiters(frame->hd.type == NGHTTP2_WINDOW_UPDATE ? frame->hd.stream_id : 0);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    Stream& stream = *it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream.body_ended = true;
      stream.wake.cancel();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The read that brought the header block's end: a look for changes taken after it covers
      // this request.
      stream.request.reads = server::client_reads();
      try {
        s.ready_.push_back(it->second);
      } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user_data) noexcept {
    H2Session& s = self(user_data);
    Stream* stream = find(s, stream_id);
    if (!stream || stream->closed) {
      s.unconsumed_on_close_ += len;
      return 0;
    }
    stream->progress_at = watch_clock();
    if (stream->answered || stream->body_discarded) {
      s.drop_body(*stream, len);
      return 0;
    }
    if (!stream->waiting.empty() && stream->held_in() == 0) {
      const std::size_t n = std::min(len, stream->waiting.size());
      std::memcpy(stream->waiting.data(), data, n);
      stream->waiting = stream->waiting.subspan(n);
      stream->delivered += n;
      stream->wake.cancel();
      data += n;
      len -= n;
      if (len == 0) return 0;
    }
    if (stream->in_end + len > stream->in_capacity) {
      std::size_t held = stream->held_in();
      if (held + len <= stream->in_capacity) {
        std::memmove(stream->in.get(), stream->in.get() + stream->in_begin, held);
      } else {
        // Flow control keeps |held + len| within one stream window, so the buffer never outgrows it.
        std::size_t capacity = std::max<std::size_t>({held + len, stream->in_capacity * 2, 16 * 1024});
        capacity = std::min<std::size_t>(capacity, std::max<std::size_t>(s.limits_.stream_window, held + len));
        std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
        if (!grown) return NGHTTP2_ERR_CALLBACK_FAILURE;
        if (held) std::memcpy(grown.get(), stream->in.get() + stream->in_begin, held);
        stream->in = std::move(grown);
        stream->in_capacity = capacity;
      }
      stream->in_begin = 0;
      stream->in_end = held;
    }
    std::memcpy(stream->in.get() + stream->in_end, data, len);
    stream->in_end += len;
    stream->wake.cancel();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    H2Session& s = self(user_data);
    Stream* stream = find(s, frame->hd.stream_id);
    if (!stream || stream->body_ended) return 0;
    // Answered while the client is still sending: what is left of the body is read and dropped.
    stream->answered = true;
    stream->progress_at = watch_clock();
    s.discard_body(*stream);
    return 0;
  }

  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user_data) noexcept {
    self(user_data).peer_error();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) noexcept {
    H2Session& s = self(user_data);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    Stream& stream = *it->second;
    stream.closed = true;
    s.header_bytes_ -= std::min(s.header_bytes_, stream.header_bytes);
    s.last_activity_ = watch_clock();
    // Body bytes nobody will read still count against the connection window.
    s.unconsumed_on_close_ += stream.held_in() + stream.delivered;
    stream.delivered = 0;
    stream.in_begin = stream.in_end = 0;
    stream.wake.cancel();
    try {
      s.retired_.push_back(std::move(it->second));
      StreamMap::node_type node = s.streams_.extract(it);
      if (s.spare_nodes_.size() < kSpareStreams) s.spare_nodes_.push_back(std::move(node));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static ssize_t read_text(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) noexcept {
    auto& stream = *static_cast<Stream*>(source->ptr);
    stream.progress_at = watch_clock();
    std::size_t n = std::min(length, stream.text_left.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == stream.text_left.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_file(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) noexcept {
    auto& stream = *static_cast<Stream*>(source->ptr);
    stream.progress_at = watch_clock();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.file_left));
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == stream.file_left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* user_data) noexcept {
    try {
      return self(user_data).send_data(*static_cast<Stream*>(source->ptr), framehd, length, frame->data.padlen);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static ssize_t read_chunks(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) noexcept {
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (stream.full == 0) {
      if (stream.pump_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    stream.progress_at = watch_clock();
    auto slot = static_cast<std::size_t>(stream.head_slot);
    std::size_t n = std::min(length, stream.chunk_len[slot] - stream.chunk_pos);
    std::memcpy(buf, stream.chunks.get() + slot * kChunk + stream.chunk_pos, n);
    stream.chunk_pos += n;
    if (stream.chunk_pos == stream.chunk_len[slot]) {
      stream.chunk_pos = 0;
      stream.chunk_len[slot] = 0;
      stream.head_slot ^= 1;
      --stream.full;
      stream.wake.cancel();  // a slot is free: the pump may read ahead again
    }
    if (stream.full == 0 && stream.pump_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

std::shared_ptr<H2Session> H2Session::create(asio::any_io_executor executor, Handler handler, H2Limits limits) {
  return std::shared_ptr<H2Session>(new H2Session(std::move(executor), std::move(handler), limits));
}

H2Session::H2Session(asio::any_io_executor executor, Handler handler, H2Limits limits)
    : executor_(executor),
      handler_(std::move(handler)),
      limits_(limits),
      wake_(executor),
      last_activity_(watch_clock()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks_guard(
      callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::send_data);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, Callbacks::on_invalid_frame_recv);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option_guard(option, nghttp2_option_del);
  // Windows open only as handlers read request bodies.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);

  if (nghttp2_session_server_new3(&session_, callbacks, this, option, const_cast<nghttp2_mem*>(BlockCache::mem())) != 0) {
    throw std::bad_alloc();
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.stream_window},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<int32_t>(limits_.connection_window)) != 0) {
    nghttp2_session_del(session_);
    throw std::bad_alloc();
  }
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

void H2Session::kick() { wake_.cancel(); }

asio::awaitable<void> H2Session::wait_for_output() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kTuple);
}

asio::awaitable<void> H2Session::wait(Stream& stream) {
  stream.wake.expires_at(asio::steady_timer::time_point::max());
  co_await stream.wake.async_wait(kTuple);
}

bool H2Session::receive(std::span<const char> bytes) {
  if (broken_ || closed_) return false;
  server::count_client_read();  // what it brought may complete requests
  last_activity_ = watch_clock();
  ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) broken_ = true;  // bad preface, flooding or out of memory: nothing more to say
  after_io();
  kick();
  return !broken_;
}

// Work the callbacks left for after the library call: window credit for bodies nobody reads,
// resets after complete answers, and requests to start.
void H2Session::after_io() {
  if (closed_) return;
  if (unconsumed_on_close_ > 0) {
    nghttp2_session_consume_connection(session_, unconsumed_on_close_);
    unconsumed_on_close_ = 0;
  }
  for (std::int32_t id : finish_resets_) {
    if (nghttp2_session_get_stream_remote_close(session_, id) == 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }
  finish_resets_.clear();
  // With no write in flight, nothing refers to the bodies of closed streams any more.
  if (pieces_.empty()) retire_written();
  if (broken_) {
    ready_.clear();
    return;
  }
  if (!ready_.empty() && !start_posted_) {
    start_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->start_ready(); });
  }
  finish_drain_if_done();
}

void H2Session::start_ready() {
  start_posted_ = false;
  if (closed_ || broken_) {
    ready_.clear();
    return;
  }
  // Only the library's callbacks add to |ready_|, and none runs from here, so starting requests
  // (which may answer them right here) leaves it alone; its capacity is kept for the next batch.
  for (auto& stream : ready_) {
    if (!stream->closed) start_request(std::move(stream));
  }
  ready_.clear();
}

// Adds a request field, into the storage of one an earlier request of the stream left.
void H2Session::add_field(Stream& stream, std::string_view name, std::string_view value) {
  auto& headers = stream.request.headers;
  if (stream.header_count < headers.size()) {
    auto& [kept_name, kept_value] = headers[stream.header_count];
    kept_name.assign(name);
    kept_value.assign(value);
  } else {
    headers.emplace_back(name, value);
  }
  ++stream.header_count;
}

void H2Session::start_request(std::shared_ptr<Stream> stream) {
  auto& request = stream->request;
  auto& headers = request.headers;
  // HTTP/2 may split cookies into several fields; handlers see the one HTTP/1.1 line.
  if (!stream->cookies.empty()) add_field(*stream, "cookie", stream->cookies);
  if (!stream->authority.empty()) {
    const auto end = headers.begin() + static_cast<std::ptrdiff_t>(stream->header_count);
    if (std::none_of(headers.begin(), end, [](const auto& field) { return field.first == "host"; })) {
      add_field(*stream, "host", stream->authority);
      const auto with_host = headers.begin() + static_cast<std::ptrdiff_t>(stream->header_count);
      std::rotate(headers.begin(), with_host - 1, with_host);  // first, where HTTP/1.1 has it
    }
    request.scheme_authority.reserve(stream->scheme.size() + 3 + stream->authority.size());
    request.scheme_authority.append(stream->scheme).append("://").append(stream->authority);
  }
  headers.resize(stream->header_count);
  if (request.method == "CONNECT" && request.target.empty()) request.target = stream->authority;
  stream->head = request.method == "HEAD";
  stream->started = true;
  const std::string* expect = request.header("expect");
  stream->continue_pending = !stream->body_ended && expect && ascii_iequals(*expect, "100-continue");
  if (quick_ && !stream->continue_pending && answer_now(stream)) return;
  asio::co_spawn(executor_, run_request(std::move(stream)), asio::detached);
}

// Answers |stream| here, without a coroutine of its own, when the quick handler can.
bool H2Session::answer_now(const std::shared_ptr<Stream>& stream) {
  try {
    if (!quick_(stream->request, stream->response)) return false;
  } catch (const std::exception&) {
    return false;  // the handler's own road makes the error answer
  }
  discard_body(*stream);
  if (submit_response(*stream) && stream->source == Stream::Source::Pumped) {
    asio::co_spawn(executor_, run_pump(stream), asio::detached);
  }
  return true;
}

asio::awaitable<void> H2Session::run_request(std::shared_ptr<Stream> stream) {
  // The session outlives every request that refers to it.
  auto self = shared_from_this();
  try {
    server::Response response = co_await handler_(stream->request);
    if (stream->closed || closed_) co_return;
    // Nobody reads what is left of the body from here on; holding it while the answer waits for
    // the peer's window would let a client park a window's worth of memory per stream.
    discard_body(*stream);
    stream->response = std::move(response);
    if (submit_response(*stream) && stream->source == Stream::Source::Pumped) co_await pump_body(*stream);
  } catch (const std::exception&) {
    if (!stream->closed && !closed_) reset(*stream, NGHTTP2_INTERNAL_ERROR);
  }
}

asio::awaitable<void> H2Session::run_pump(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  try {
    co_await pump_body(*stream);
  } catch (const std::exception&) {
    if (!stream->closed && !closed_) reset(*stream, NGHTTP2_INTERNAL_ERROR);
  }
}

// Hands the stream's response to the library. False when the stream was reset instead.
bool H2Session::submit_response(Stream& stream) {
  const server::Response& res = stream.response;
  const server::Framing framing = server::response_framing(res, stream.head);

  // Every text named here lives in the stream (or is a literal) until the frame has gone out, so
  // the library takes none of it by copy; the array itself is copied at submission, so one vector
  // serves every response.
  char* status_end = std::to_chars(stream.status_text, stream.status_text + sizeof stream.status_text, res.status).ptr;
  std::size_t length_size = 0;
  if (framing.content_length) {
    char* length = stream.length_text;
    length_size = static_cast<std::size_t>(std::to_chars(length, length + sizeof stream.length_text, *framing.content_length).ptr - length);
  }
  const std::string_view date = http_date();
  const std::size_t date_size = std::min(date.size(), sizeof stream.date_text);
  std::memcpy(stream.date_text, date.data(), date_size);
  thread_local std::vector<nghttp2_nv> nva;
  nva.clear();
  nva.push_back(make_kept_nv(":status", std::string_view(stream.status_text,
                                                         static_cast<std::size_t>(status_end - stream.status_text))));
  for (const auto& [name, value] : res.headers) {
    if (skipped_response_header(name) || !safe_header_text(name) || !safe_header_text(value)) continue;
    nva.push_back(make_kept_nv(name, value));
  }
  if (framing.content_length) nva.push_back(make_kept_nv("content-length", std::string_view(stream.length_text, length_size)));
  nva.push_back(make_kept_nv("date", std::string_view(stream.date_text, date_size)));

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  const bool has_body = framing.send_body && framing.content_length != std::uint64_t{0};
  if (has_body) {
    if (auto* text = std::get_if<std::string>(&stream.response.body)) {
      stream.source = Stream::Source::Text;
      stream.text_left = *text;
      provider.read_callback = Callbacks::read_text;
    } else if (const auto* file = std::get_if<server::FileBody>(&res.body)) {
      stream.source = Stream::Source::File;
      stream.file_fd = file->file->fd();
      stream.file_offset = file->offset;
      stream.file_left = file->length;
      provider.read_callback = Callbacks::read_file;
    } else if (std::holds_alternative<std::unique_ptr<server::BodyStream>>(res.body)) {
      stream.source = Stream::Source::Pumped;
      provider.read_callback = Callbacks::read_chunks;
    }
  }
  int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                                   stream.source == Stream::Source::None ? nullptr : &provider);
  if (rv != 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  // The handler's time is not the peer's: a wait for the window counts from the answer on.
  stream.progress_at = watch_clock();
  kick();
  return true;
}

// Produces the body a chunk or two ahead of the frames going out. A declared length must be met
// exactly; a body that falls short or runs over resets the stream rather than corrupt the framing.
asio::awaitable<void> H2Session::pump_body(Stream& stream) {
  server::BodyStream* body = std::get_if<std::unique_ptr<server::BodyStream>>(&stream.response.body)->get();
  const std::optional<std::uint64_t> declared = server::body_size(stream.response.body);
  std::uint64_t produced = 0;
  for (;;) {
    // Nothing is read ahead for a peer whose window is shut: a stalled stream holds no chunk memory.
    while (!stream.closed && !closed_ && (stream.full == 2 || (stream.full == 0 && send_window(stream) <= 0))) {
      stream.window_wait = stream.full == 0;
      co_await wait(stream);
      stream.window_wait = false;
    }
    if (stream.closed || closed_) co_return;
    if (!stream.chunks) stream.chunks.reset(new char[2 * kChunk]);
    auto slot = static_cast<std::size_t>((stream.head_slot + stream.full) % 2);
    char* out = stream.chunks.get() + slot * kChunk;
    const std::size_t n = body ? co_await body->read_some(std::span<char>(out, kChunk)) : 0;
    if (stream.closed || closed_) co_return;
    if (n == 0) {
      if (declared && produced != *declared) throw std::runtime_error("body shorter than its length");
      stream.pump_done = true;
    } else {
      produced += n;
      if (declared && produced > *declared) throw std::runtime_error("body longer than its length");
      stream.chunk_len[slot] = n;
      ++stream.full;
    }
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(session_, stream.id);
    }
    kick();
    if (stream.pump_done) co_return;
  }
}

std::int32_t H2Session::send_window(const Stream& stream) const {
  return std::min(nghttp2_session_get_stream_remote_window_size(session_, stream.id),
                  nghttp2_session_get_remote_window_size(session_));
}

void H2Session::wake_window_waiters(std::int32_t stream_id) {
  if (stream_id != 0) {
    auto it = streams_.find(stream_id);
    if (it != streams_.end() && it->second->window_wait) it->second->wake.cancel();
    return;
  }
  for (auto& [id, stream] : streams_) {
    if (stream->window_wait) stream->wake.cancel();
  }
}

void H2Session::discard_body(Stream& stream) {
  stream.body_discarded = true;
  const std::size_t held = stream.held_in();
  stream.in_begin = stream.in_end = 0;
  stream.in.reset();
  stream.in_capacity = 0;
  drop_body(stream, held);
}

void H2Session::peer_error() {
  if (++peer_errors_ == limits_.max_peer_errors) go_away(NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Session::go_away(std::uint32_t error_code) {
  if (going_away_since_ != 0) return;
  going_away_since_ = watch_clock();
  nghttp2_session_terminate_session(session_, error_code);
  kick();
}

void H2Session::drain() {
  if (draining_ || going_away_since_ != 0 || closed_ || broken_) return;
  draining_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  finish_drain_if_done();
  kick();
}

void H2Session::finish_drain_if_done() {
  if (draining_ && streams_.empty()) go_away(NGHTTP2_NO_ERROR);
}

bool H2Session::check_timeouts(std::uint32_t now, const args::Timeouts& timeouts, bool descriptors_short) {
  if (broken_ || closed_) return true;
  if (going_away_since_ != 0) return now - going_away_since_ >= timeouts.stall;
  if (streams_.empty()) {
    if (now - last_activity_ >= timeouts.idle) go_away(NGHTTP2_NO_ERROR);
    return false;
  }
  bool any_open = false;
  bool all_waiting = true;  // every open stream has waited on the peer for a while
  // Answers holding a file or a stream open while the peer keeps the stream's own window shut.
  thread_local std::vector<Stream*> parked;
  parked.clear();
  for (auto& [id, stream] : streams_) {
    if (stream->closed) continue;
    any_open = true;
    const std::uint32_t quiet = now - stream->progress_at;
    if (!stream->started) {
      // A header block still open: the peer may send nothing else on the connection meanwhile.
      if (quiet >= timeouts.head) {
        go_away(NGHTTP2_ENHANCE_YOUR_CALM);
        return false;
      }
      all_waiting = false;
      continue;
    }
    const bool waits_for_body = !stream->waiting.empty() || (stream->answered && !stream->body_ended);
    const bool waits_for_window = !stream->answered && (!stream->text_left.empty() || stream->file_left > 0 ||
                                                         stream->full > 0 || stream->window_wait);
    if ((waits_for_body || waits_for_window) && quiet >= timeouts.stall) {
      stream->progress_at = now;  // reset once
      reset(*stream, NGHTTP2_CANCEL);
      continue;
    }
    if (!(waits_for_body || waits_for_window) || quiet < limits_.short_descriptors_stall) all_waiting = false;
    const bool holds_open = stream->file_left > 0 || (stream->source == Stream::Source::Pumped && !stream->pump_done);
    if (waits_for_window && holds_open && quiet >= limits_.stalled_body_grace &&
        nghttp2_session_get_stream_remote_window_size(session_, stream->id) <= 0) {
      parked.push_back(stream.get());
    }
  }
  if (parked.size() > limits_.max_stalled_bodies) {
    // The longest stalled go first; the others stay, and keep their descriptors.
    const auto excess = static_cast<std::ptrdiff_t>(parked.size() - limits_.max_stalled_bodies);
    std::nth_element(parked.begin(), parked.begin() + excess - 1, parked.end(),
                     [](const Stream* a, const Stream* b) { return a->progress_at < b->progress_at; });
    for (auto it = parked.begin(); it != parked.begin() + excess; ++it) {
      (*it)->progress_at = now;
      reset(**it, NGHTTP2_CANCEL);
    }
  }
  // Short of descriptors, a connection that only waits on its peer gives back what it holds now:
  // the descriptors go to clients that use them.
  return descriptors_short && any_open && all_waiting;
}

void H2Session::consume(Stream& stream, std::size_t size) {
  if (closed_ || stream.closed) return;
  nghttp2_session_consume(session_, stream.id, size);
  kick();
}

// Gives the window back for request-body bytes nobody will read. Clients may not expect a reset
// once they have the answer (some report the upload as failed), so a body is dropped up to
// |drop_limit| and only a longer one is cut short with RST_STREAM(NO_ERROR).
void H2Session::drop_body(Stream& stream, std::size_t size) {
  if (size == 0) return;
  nghttp2_session_consume(session_, stream.id, size);
  stream.dropped += size;
  if (stream.dropped > limits_.drop_limit && stream.dropped - size <= limits_.drop_limit) {
    finish_resets_.push_back(stream.id);
  }
}

void H2Session::reset(Stream& stream, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
  kick();
}

// Frames one DATA frame of a text or file body: the frame header (and padding, were there any) go
// into the output; the payload is referred to where it lies (text) or read from the file into the
// output, on plain sockets too. DATA frames carry at most 16 KiB, so sendfile(2) would cost a
// frame-header write and a sendfile per frame, while reading lets a batch of frames leave in one
// sendmsg. Measured on a 1 GiB h2c download: about 1,600 MiB/s at 0.6 s of CPU per GiB read,
// against about 1,000 MiB/s at 1.0 s.
int H2Session::send_data(Stream& stream, const std::uint8_t* header, std::size_t length, std::size_t padding) {
  static constexpr char kZeros[256] = {};
  const std::uint8_t pad_length = padding > 0 ? static_cast<std::uint8_t>(padding - 1) : 0;
  const std::size_t pad_field = padding > 0 ? 1 : 0;
  const std::size_t pad_bytes = padding > 1 ? padding - 1 : 0;
  if (stream.source == Stream::Source::File) {
    // The bytes are read before the frame is committed, so a file that came up short resets its
    // stream instead of breaking the connection's framing.
    const std::size_t frame_size = 9 + pad_field + length + pad_bytes;
    char* frame = extend_out(frame_size);
    char* payload = frame + 9 + pad_field;
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(stream.file_fd, payload + done, length - done,
                                static_cast<off_t>(stream.file_offset + done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (done < length) {
      retract_out(frame_size);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::memcpy(frame, header, 9);
    if (pad_field) frame[9] = static_cast<char>(pad_length);
    std::memset(payload + length, 0, pad_bytes);
  } else {
    append_out(header, 9);
    if (pad_field) append_out(&pad_length, 1);
    append_external(stream.text_left.data(), length);
    stream.text_left.remove_prefix(length);
    if (pad_bytes) append_out(kZeros, pad_bytes);
  }
  if (stream.source == Stream::Source::File) {
    stream.file_offset += length;
    stream.file_left -= length;
  }
  // A full batch goes out before more is framed.
  return output_full() ? NGHTTP2_ERR_PAUSE : 0;
}

char* H2Session::extend_out(std::size_t size) {
  if (out_.size + size > out_.capacity) {
    const std::size_t capacity = std::max({out_.size + size, 2 * out_.capacity, std::size_t{16 * 1024}});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (out_.size) std::memcpy(grown.get(), out_.data.get(), out_.size);
    out_.data = std::move(grown);
    out_.capacity = capacity;
  }
  if (pieces_.empty() || pieces_.back().kind != Piece::Kind::Out) {
    pieces_.push_back({Piece::Kind::Out, 0, out_.size, nullptr});
  }
  char* at = out_.data.get() + out_.size;
  out_.size += size;
  pieces_.back().size += size;
  out_pending_ += size;
  return at;
}

// Takes back the last |size| bytes extend_out() gave.
void H2Session::retract_out(std::size_t size) {
  out_.size -= size;
  out_pending_ -= size;
  pieces_.back().size -= size;
  if (pieces_.back().size == 0) pieces_.pop_back();
}

void H2Session::append_out(const void* data, std::size_t size) {
  std::memcpy(extend_out(size), data, size);
}

void H2Session::append_external(const char* data, std::size_t size) {
  if (size == 0) return;
  pieces_.push_back({Piece::Kind::External, size, 0, data});
  out_pending_ += size;
}

bool H2Session::output_full() const { return out_pending_ >= limits_.flush_bytes; }

const std::vector<H2Session::OutputPiece>& H2Session::prepare_output() {
  if (!output_.empty() || closed_ || broken_) return output_;
  for (;;) {
    while (!output_full()) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        broken_ = true;
        break;
      }
      if (n == 0) break;
      append_out(data, static_cast<std::size_t>(n));
    }
    // Streams that closed while framing may leave window credit or resets to send.
    if (broken_ || (unconsumed_on_close_ == 0 && finish_resets_.empty()) || output_full()) break;
    after_io();
  }
  output_.reserve(pieces_.size());
  for (const auto& piece : pieces_) {
    switch (piece.kind) {
      case Piece::Kind::Out: output_.push_back({out_.data.get() + piece.offset, piece.size}); break;
      case Piece::Kind::External: output_.push_back({piece.external, piece.size}); break;
    }
  }
  return output_;
}

void H2Session::output_written() {
  out_.size = 0;
  pieces_.clear();
  output_.clear();
  out_pending_ = 0;
  retire_written();
  finish_drain_if_done();
}

// Lets go of the closed streams, whose answers have gone out; those nothing else refers to any
// more are kept for the next streams.
void H2Session::retire_written() {
  for (auto& stream : retired_) {
    if (!closed_ && stream.use_count() == 1 && spare_streams_.size() < kSpareStreams && stream->release()) {
      spare_streams_.push_back(std::move(stream));
    }
  }
  retired_.clear();
}

bool H2Session::finished() const {
  return broken_ || closed_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

void H2Session::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake.cancel();
  }
  streams_.clear();
  ready_.clear();
  spare_streams_.clear();
  spare_nodes_.clear();
  if (pieces_.empty()) retired_.clear();
  kick();
}

std::size_t H2Session::request_bytes_held() const {
  std::size_t n = 0;
  for (const auto& [id, stream] : streams_) n += stream->held_in();
  return n;
}

std::size_t H2Session::response_bytes_held() const {
  std::size_t n = out_pending_;
  for (const auto& [id, stream] : streams_) n += stream->held_out();
  return n;
}

namespace {

template <class Transport>
asio::awaitable<void> read_loop(Transport& transport, H2Session& session) {
  std::size_t size = kReadBuffer;
  std::unique_ptr<char[]> buffer(new char[size]);
  for (;;) {
    auto [ec, n] = co_await transport.async_read_some(asio::buffer(buffer.get(), size), kTuple);
    if (ec) co_return;
    // After a fatal error the writer ends the connection; keep draining until it does.
    session.receive(std::span<const char>(buffer.get(), n));
    if (n == size && size < kBulkReadBuffer) {
      size = kBulkReadBuffer;
      buffer.reset(new char[size]);
    }
  }
}

// The connection's timeouts: looked at once a second by the worker's sweep.
struct H2Watch {
  H2Session& session;
  const args::Timeouts& timeouts;
  Watch& watch;
  std::uint32_t writing_since = 0;  // watch clock when the pending write began; 0 when none

  static void drain(void* context) { static_cast<H2Watch*>(context)->session.drain(); }

  static void expire(void* context) {
    auto& self = *static_cast<H2Watch*>(context);
    const std::uint32_t now = watch_clock();
    const bool stalled = self.writing_since != 0 && now - self.writing_since >= self.timeouts.stall;
    if (stalled || self.session.check_timeouts(now, self.timeouts, descriptors_short())) {
      self.watch.cut();  // pending reads and writes fail at once and the connection ends
      return;
    }
    self.watch.expire_after(0);
  }
};

// Where a plain socket's write of a batch stands: the piece and the bytes of it already sent.
struct OutputCursor {
  std::span<const H2Session::OutputPiece> pieces;
  std::size_t index = 0;
  std::size_t sent = 0;

  bool done() const { return index == pieces.size(); }
  void advance(std::size_t n) {
    sent += n;
    while (index < pieces.size() && sent >= pieces[index].size) {
      sent -= pieces[index].size;
      ++index;
    }
  }
};

// One system call's worth of a batch on a non-blocking plain socket: up to 64 pieces from the
// cursor on with sendmsg(2). Returns the bytes sent, or minus the error.
ssize_t send_some(int socket, OutputCursor& cursor, std::vector<iovec>& iov) {
  iov.clear();
  for (std::size_t i = cursor.index; i < cursor.pieces.size() && iov.size() < 64; ++i) {
    const std::size_t skip = i == cursor.index ? cursor.sent : 0;
    iov.push_back({const_cast<char*>(cursor.pieces[i].data) + skip, cursor.pieces[i].size - skip});
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  if (n < 0) return -errno;
  cursor.advance(static_cast<std::size_t>(n));
  return n;
}

template <class Transport>
asio::awaitable<void> write_loop(Transport& transport, H2Session& session, H2Watch& watch) {
  constexpr bool kPlain = std::is_same_v<Transport, tcp::socket>;
  std::vector<asio::const_buffer> buffers;
  std::vector<iovec> iov;
  if constexpr (kPlain) {
    // The flag is cached by Asio; setting it again would cost an ioctl every time.
    if (!transport.native_non_blocking()) transport.native_non_blocking(true);
  }
  for (;;) {
    const auto& pieces = session.prepare_output();
    if (pieces.empty()) {
      if (session.finished()) co_return;
      co_await session.wait_for_output();
      continue;
    }
    bool written = true;
    watch.writing_since = watch_clock();
    if constexpr (kPlain) {
      // Written on the spot as far as the socket takes it, without a trip through the event loop;
      // a full socket is waited for.
      OutputCursor cursor{pieces};
      while (written && !cursor.done()) {
        const ssize_t n = send_some(transport.native_handle(), cursor, iov);
        if (n > 0) {
          watch.writing_since = watch_clock();  // the peer is taking data
        } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
          auto [ec] = co_await transport.async_wait(tcp::socket::wait_write, kTuple);
          written = !ec;
        } else if (n != -EINTR) {
          written = false;
        }
      }
    } else {
      buffers.clear();
      for (const auto& piece : pieces) buffers.emplace_back(piece.data, piece.size);
      auto [ec, n] = co_await asio::async_write(transport, buffers, kTuple);
      written = !ec;
    }
    watch.writing_since = 0;
    session.output_written();
    if (!written) co_return;
  }
}

template <class Transport>
asio::awaitable<void> run_h2(Transport& transport, std::shared_ptr<H2Session> session, std::span<const char> initial,
                             Watch& watch, const args::Timeouts& timeouts) {
  using namespace asio::experimental::awaitable_operators;
  H2Watch h2_watch{*session, timeouts, watch};
  watch.on_expire(&H2Watch::expire, &h2_watch);
  watch.on_drain(&H2Watch::drain, &h2_watch);
  watch.expire_after(0);
  if (draining()) session->drain();
  try {
    if (!initial.empty()) session->receive(initial);
    // Whichever side ends first (peer gone, write failed, session over) cancels the other.
    co_await (read_loop(transport, *session) || write_loop(transport, *session, h2_watch));
  } catch (const std::exception&) {
    // Connection failures end the connection quietly.
  }
  watch.clear();
  watch.on_drain(nullptr, nullptr);
  session->close();
}

}  // namespace

asio::awaitable<void> serve_h2(tcp::socket& socket, std::shared_ptr<H2Session> session, std::span<const char> initial,
                               Watch& watch, const args::Timeouts& timeouts) {
  return run_h2(socket, std::move(session), initial, watch, timeouts);
}

asio::awaitable<void> serve_h2(TlsStream& stream, std::shared_ptr<H2Session> session, std::span<const char> initial,
                               Watch& watch, const args::Timeouts& timeouts) {
  return run_h2(stream, std::move(session), initial, watch, timeouts);
}

}  // namespace tovu
