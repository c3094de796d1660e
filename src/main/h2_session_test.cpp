/*
 * Drives an H2Session against a real nghttp2 client session entirely in memory, with no socket
 * between them. The Client queues frames, step() hands them to receive(), polls the io_context so
 * request coroutines run, and feeds what prepare_output() gathered back into the client. Each
 * stream's status, headers, body and close code land in Client::replies through nghttp2 callbacks.
 * Tests issue requests, call run() until nothing moves, then check those replies. PatternStream
 * and Gate set how fast answers are produced and bodies are read, and timeouts are driven by
 * moving the watch clock by hand.
 */
#include "main/h2_session.hpp"
#include "main/watchdog.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace tovu {
namespace {

using server::Request;
using server::Response;

// Byte |i| of every generated body, on both the server and the client side, so any byte can be
// checked against its position in the whole body. For i = 25, 25 % 23 = 2, giving 'c'.
char pattern(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

// A handler-side gate: each permit lets one waiting step through.
class Gate {
 public:
  explicit Gate(asio::io_context& ctx) : timer_(ctx) {}
  // Waits on a timer set to the far future, so only open() cancelling it wakes the waiter. The
  // loop checks the permits again after each wake-up, because a wake may find them already taken.
  // as_tuple turns the cancellation into a returned error instead of an exception.
  asio::awaitable<void> pass() {
    while (permits_ == 0) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --permits_;
  }
  // Adds the permits before cancelling, so the woken waiter finds them. With nobody waiting, the
  // permits are banked for later pass() calls.
  void open(int n = 1) {
    permits_ += n;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int permits_ = 0;
};

// An endless or fixed-size patterned body that counts what it has produced.
class PatternStream final : public server::BodyStream {
 public:
  // |produced| belongs to the test and outlives the stream, so the count stays readable after the
  // session has destroyed the body. |destroyed| is set from the destructor when given. |fail_at|
  // makes reads throw once that many bytes have been produced.
  PatternStream(std::optional<std::uint64_t> size, std::uint64_t* produced, bool* destroyed = nullptr,
                std::optional<std::uint64_t> fail_at = std::nullopt)
      : size_(size), produced_(produced), destroyed_(destroyed), fail_at_(fail_at) {}
  ~PatternStream() override {
    if (destroyed_) *destroyed_ = true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
    // The check comes before producing anything, so the first read that starts at or past
    // |fail_at| throws, and the bytes produced before it stand.
    if (fail_at_ && *produced_ >= *fail_at_) throw std::runtime_error("disk gone");
    std::size_t n = buffer.size();
    // With a size, the last read is cut to what remains: size 100000, produced 98304 and a
    // 16384-byte buffer give n = 1696. After that every read returns 0, which ends the body.
    // Without a size the stream never ends.
    if (size_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size_ - *produced_));
    // The pattern continues from the running count, so bytes stay matched to their place in the
    // whole body across reads of any size.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern(*produced_ + i);
    *produced_ += n;
    co_return n;
  }

 private:
  std::optional<std::uint64_t> size_;
  std::uint64_t* produced_;
  bool* destroyed_;
  std::optional<std::uint64_t> fail_at_;
};

// Everything the client saw on one stream. |statuses| is a list, so an interim 100 and the final
// status are both kept in order. |body| stays empty when the client drops bodies, while
// |body_bytes| and |body_matches_pattern| still count and check. |error| is the close code,
// NO_ERROR for a clean end.
struct Reply {
  std::vector<std::string> statuses;
  server::Headers headers;
  std::string body;
  std::uint64_t body_bytes = 0;
  bool body_matches_pattern = true;
  bool ended = false;   // END_STREAM received
  bool closed = false;
  std::uint32_t error = 0;
  const std::string* header(std::string_view name) const { return server::find_header(headers, name); }
};

// The upload source that Client::read_body reads from: |total| bytes of the pattern, |sent| of
// them so far. While |hold| is set the provider defers, and after clearing it the test must call
// nghttp2_session_resume_data.
struct RequestBody {
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  bool hold = false;
};

// An nghttp2 client session, pumped by hand.
class Client {
 public:
  // |manual_window|: received DATA is credited back only through consume().
  explicit Client(bool manual_window = false, bool keep_bodies = true) : keep_bodies_(keep_bodies) {
    // Every callback reports into |this| through the user data, so a Client must keep its address.
    // The fixture holds it in a unique_ptr for that reason.
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Without automatic WINDOW_UPDATE, the window the client grants the server shrinks with every
    // DATA byte until the test calls nghttp2_session_consume. This is how tests model a peer that
    // stops reading.
    if (manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // The client preface and an empty SETTINGS frame are only queued here; they go out with the
    // next step().
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session); }

  std::int32_t request(const std::string& method, const std::string& path, server::Headers extra = {},
                       RequestBody* body = nullptr) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "example.com"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // The name and value pointers point into |fields|, which lives until nghttp2_submit_request
      // has copied the header block.
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = body;
    provider.read_callback = read_body;
    std::int32_t id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    // Creates the Reply entry up front, so a stream that gets no frames at all still has one, with
    // empty statuses.
    replies[id];
    return id;
  }

  nghttp2_session* session;
  std::map<std::int32_t, Reply> replies;
  std::uint64_t received = 0;  // DATA bytes over all streams
  std::optional<std::uint32_t> goaway;  // the error code of a GOAWAY received

 private:
  static Client& self(void* p) { return *static_cast<Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    // Headers of every frame on the stream go to the same Reply: a 100 and then a final 200 each
    // add one :status, giving {"100", "200"}.
    auto& reply = self(user).replies[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      reply.statuses.push_back(v);
    } else {
      reply.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& client = self(user);
    auto& reply = client.replies[id];
    for (size_t i = 0; i < len; ++i) {
      // Each byte is checked against the pattern at its offset in the stream's whole body. A gap,
      // a repeat or bytes from another stream clear the flag, even when bodies are not kept.
      if (data[i] != static_cast<uint8_t>(pattern(reply.body_bytes + i))) reply.body_matches_pattern = false;
    }
    if (client.keep_bodies_) reply.body.append(reinterpret_cast<const char*>(data), len);
    reply.body_bytes += len;
    client.received += len;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Keeps the error code of the last GOAWAY, so tests can tell a graceful NO_ERROR from
    // ENHANCE_YOUR_CALM.
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user).goaway = frame->goaway.error_code;
    // END_STREAM can come on HEADERS alone (a 204, a HEAD) or on the last DATA frame. Either one
    // marks the reply ended.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self(user).replies[frame->hd.stream_id].ended = true;
    }
    return 0;
  }
  // Called for every stream that closes, cleanly or by reset. |error| is NO_ERROR for a normal
  // close and the reset code otherwise, such as CANCEL after a stall or INTERNAL_ERROR after a
  // failed answer.
  static int on_close(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    auto& reply = self(user).replies[id];
    reply.closed = true;
    reply.error = error;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& body = *static_cast<RequestBody*>(source->ptr);
    // A deferred provider sends no DATA until resume_data is called. The stream stays open with no
    // body, the way an upload waiting for 100-continue does.
    if (body.hold) return NGHTTP2_ERR_DEFERRED;
    // Bounded both by the length nghttp2 offers, which already respects the window the server
    // granted, and by what is left. A 3000-byte body offered 16384 sends 3000 and sets EOF in the
    // same call.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, body.total - body.sent));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(pattern(body.sent + i));
    body.sent += n;
    if (body.sent == body.total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  bool keep_bodies_;
};

// Owns the event loop the session runs on, the client and the session. The work guard keeps the
// io_context from stopping when it runs out of handlers, so poll() keeps working across steps. The
// io_context is never run() here, so all progress comes from step().
class H2SessionTest : public ::testing::Test {
 protected:
  // Replaces any earlier client and session, so one test may call it again to get a fresh
  // connection, as the drop-limit loop does. The new client's preface goes out at the next step().
  void start(H2Session::Handler handler, H2Limits limits = {}, bool manual_window = false, bool keep_bodies = true) {
    client_ = std::make_unique<Client>(manual_window, keep_bodies);
    server_ = H2Session::create(ctx_.get_executor(), std::move(handler), limits);
  }

  // Moves bytes both ways once and runs whatever became ready; false when nothing moved.
  bool step() {
    bool moved = false;
    std::string to_server;
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(client_->session, &data)) > 0) to_server.append(reinterpret_cast<const char*>(data), n);
    if (!to_server.empty()) {
      server_->receive(to_server);
      moved = true;
    }
    // Runs the coroutines that the received bytes started or woke, so their output can be
    // collected in this same step.
    moved |= ctx_.poll() > 0;
    // With |take_output_| off, the session's output piles up unsent, as with a transport that has
    // stopped writing.
    if (take_output_) {
      const auto& pieces = server_->prepare_output();
      if (!pieces.empty()) {
        std::string to_client;
        for (const auto& piece : pieces) to_client.append(piece.data, piece.size);
        // Records the largest single batch, so tests can check that prepare_output() keeps to
        // |flush_bytes| plus about one frame.
        max_batch_memory_ = std::max(max_batch_memory_, to_client.size());
        // The pieces were copied into |to_client| first, because their memory may be reused once
        // output_written() is called.
        server_->output_written();
        // The client must accept every byte. A protocol error in the server's output shows up here
        // as a shorter or negative count.
        EXPECT_EQ(nghttp2_session_mem_recv(client_->session, reinterpret_cast<const uint8_t*>(to_client.data()),
                                           to_client.size()),
                  static_cast<ssize_t>(to_client.size()));
        moved = true;
      }
    }
    // Runs whatever output_written() or the client's frames woke, such as producers that were
    // waiting for room to write.
    moved |= ctx_.poll() > 0;
    return moved;
  }

  // Steps until nothing moves; the cap only keeps a livelock from hanging the test. Returning does
  // not mean the streams are done: a stream waiting on a shut window or on a Gate is still open
  // afterwards.
  void run() {
    for (int i = 0; i < 1'000'000 && step(); ++i) {
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::unique_ptr<Client> client_;
  std::shared_ptr<H2Session> server_;
  bool take_output_ = true;
  // The largest batch of output.
  std::size_t max_batch_memory_ = 0;
};

// An awaitable text answer, so handlers can co_return co_await it. The session adds content-length
// and date itself, as the checks below show.
asio::awaitable<Response> text_response(unsigned status, std::string body, server::Headers headers = {}) {
  Response res;
  res.status = status;
  res.headers = std::move(headers);
  res.body = std::move(body);
  co_return res;
}

TEST_F(H2SessionTest, AnswersLikeHttp11) {
  // The file is unlinked at once; the open descriptor keeps its data readable.
  char path[] = "/tmp/h2_session_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string file_text = "0123456789abcdefghij";
  ASSERT_EQ(::write(fd, file_text.data(), file_text.size()), static_cast<ssize_t>(file_text.size()));
  auto file = std::make_shared<server::FileHandle>(fd);

  Request seen;
  std::uint64_t produced = 0;
  start([&](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/inspect") seen = req;
    Response res;
    if (req.target == "/file") {
      // Offset 3, length 10 of the 20-byte file: bytes 3 to 12, "3456789abc", as checked below.
      res.body = server::FileBody{file, 3, 10};
    } else if (req.target == "/stream") {
      res.body = std::make_unique<PatternStream>(100000, &produced);
    } else if (req.target == "/nocontent") {
      res.status = 204;
    } else {
      // connection is a hop-by-hop field that HTTP/2 does not allow. The expected headers below
      // show it dropped, while both x-multi values keep their order.
      res.headers = {{"content-type", "text/plain"}, {"connection", "close"}, {"x-multi", "a"}, {"x-multi", "b"}};
      res.body = std::string("hello");
    }
    co_return res;
  });

  auto text = client_->request("GET", "/text");
  auto head = client_->request("HEAD", "/text");
  // The two cookie fields are sent apart. The handler sees them joined with "; " after the other
  // fields, and :authority turned into a leading host field.
  client_->request("GET", "/inspect?q=1", {{"cookie", "a=1"}, {"user-agent", "t"}, {"cookie", "b=2"}});
  auto ranged = client_->request("GET", "/file");
  auto streamed = client_->request("GET", "/stream");
  auto empty = client_->request("GET", "/nocontent");
  run();

  const Reply& t = client_->replies[text];
  EXPECT_TRUE(t.ended);
  EXPECT_EQ(t.statuses, std::vector<std::string>{"200"});
  EXPECT_EQ(t.body, "hello");
  server::Headers without_date;
  for (const auto& h : t.headers) {
    if (h.first != "date") without_date.push_back(h);
  }
  // Date is left out of the comparison because its value changes. The session appends
  // content-length after the handler's own fields.
  EXPECT_EQ(without_date, (server::Headers{{"content-type", "text/plain"},
                                           {"x-multi", "a"},
                                           {"x-multi", "b"},
                                           {"content-length", "5"}}));
  ASSERT_NE(t.header("date"), nullptr);
  // 29 characters is the fixed length of an HTTP date in IMF-fixdate form.
  EXPECT_EQ(t.header("date")->size(), 29u);

  const Reply& h = client_->replies[head];
  EXPECT_TRUE(h.ended);
  EXPECT_EQ(h.body, "");
  ASSERT_NE(h.header("content-length"), nullptr);
  // HEAD gets the length the GET would have, but no DATA.
  EXPECT_EQ(*h.header("content-length"), "5");

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/inspect?q=1");
  EXPECT_EQ(seen.scheme_authority, "https://example.com");
  EXPECT_EQ(seen.headers, (server::Headers{{"host", "example.com"}, {"user-agent", "t"}, {"cookie", "a=1; b=2"}}));

  const Reply& f = client_->replies[ranged];
  EXPECT_EQ(f.body, "3456789abc");
  EXPECT_EQ(*f.header("content-length"), "10");

  const Reply& s = client_->replies[streamed];
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.body_bytes, 100000u);
  EXPECT_TRUE(s.body_matches_pattern);
  EXPECT_EQ(*s.header("content-length"), "100000");

  const Reply& e = client_->replies[empty];
  EXPECT_EQ(e.statuses, std::vector<std::string>{"204"});
  EXPECT_TRUE(e.ended);
  // A 204 carries no content-length and ends on its HEADERS frame.
  EXPECT_EQ(e.header("content-length"), nullptr);
  EXPECT_EQ(e.error, NGHTTP2_NO_ERROR);
}

// A connection takes the streams it is done with up again for its next requests. Nothing of an
// earlier request (its fields, cookies, host, answer) may show in a later one, whichever road
// answered it: the quick handler on the spot, or the handler.
TEST_F(H2SessionTest, LaterRequestsSeeNothingOfEarlierOnes) {
  std::vector<Request> seen;
  start([&](Request& req) -> asio::awaitable<Response> {
    seen.push_back(req);
    co_return co_await text_response(200, "slow " + req.target);
  });
  // Answers only /quick paths on the spot. Returning false sends all others to the coroutine
  // handler, so the cases alternate between the two roads.
  server_->set_quick_handler([&](Request& req, Response& res) {
    if (req.path() != "/quick") return false;
    seen.push_back(req);
    res.status = 200;
    res.headers = {{"x-quick", "1"}};
    res.body = std::string("quick");
    return true;
  });
  const std::string long_value(40, 'v');  // beyond what a string holds without its own storage
  struct Case {
    std::string method;
    std::string path;
    server::Headers sent;
    server::Headers expected;
    std::string body;
  };
  // Each case gives what was sent and exactly what the handler must see. A field present in one
  // case and not the next, such as the cookies or x-long, would show up in the later case if a
  // reused stream kept it. The HEAD case sends its own host, which replaces example.com for it and
  // must not carry over.
  const Case cases[] = {
      {"GET", "/quick", {{"cookie", "a=1"}, {"x-long", long_value}, {"cookie", "b=2"}, {"user-agent", "t"}},
       {{"host", "example.com"}, {"x-long", long_value}, {"user-agent", "t"}, {"cookie", "a=1; b=2"}}, "quick"},
      {"GET", "/slow", {}, {{"host", "example.com"}}, "slow /slow"},
      {"GET", "/quick?again", {{"x-one", "1"}}, {{"host", "example.com"}, {"x-one", "1"}}, "quick"},
      {"HEAD", "/quick", {{"host", "other.example"}}, {{"host", "other.example"}}, ""},
      {"GET", "/slow", {{"cookie", "c=3"}}, {{"host", "example.com"}, {"cookie", "c=3"}}, "slow /slow"},
      {"GET", "/quick", {}, {{"host", "example.com"}}, "quick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    seen.clear();
    const auto id = client_->request(c.method, c.path, c.sent);
    // Each request runs to its end before the next one is sent, so later cases can reuse streams
    // freed by earlier ones.
    run();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].scheme_authority, "https://example.com");
    EXPECT_EQ(seen[0].headers, c.expected);
    const Reply& reply = client_->replies[id];
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.statuses, std::vector<std::string>{"200"});
    EXPECT_EQ(reply.body, c.body);
    // Only the quick handler sets x-quick. Its presence shows which road answered; its absence
    // shows that a quick answer's fields did not carry into a slow one.
    EXPECT_EQ(reply.header("x-quick") != nullptr, c.path.starts_with("/quick"));
  }
}

TEST_F(H2SessionTest, StreamsOfUnknownLengthEndWithTheData) {
  std::uint64_t produced = 0;
  start([&](Request&) -> asio::awaitable<Response> {
    Response res;
    // No size up front: the body goes out until the stream says it has ended.
    class Limited final : public server::BodyStream {
     public:
      explicit Limited(std::uint64_t* produced) : produced_(produced) {}
      std::optional<std::uint64_t> size() const override { return std::nullopt; }
      asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
        // Returns 0 once 70000 bytes are out, which ends the body. The session then sends
        // END_STREAM without having announced a length.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), 70000 - *produced_));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern(*produced_ + i);
        *produced_ += n;
        co_return n;
      }

     private:
      std::uint64_t* produced_;
    };
    res.body = std::make_unique<Limited>(&produced);
    co_return res;
  });
  auto id = client_->request("GET", "/");
  run();
  const Reply& r = client_->replies[id];
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.body_bytes, 70000u);
  EXPECT_TRUE(r.body_matches_pattern);
  EXPECT_EQ(r.header("content-length"), nullptr);
}

TEST_F(H2SessionTest, ConcurrentStreamsFinishInAnyOrder) {
  start([&](Request& req) -> asio::awaitable<Response> {
    int n = std::stoi(req.target.substr(1));
    // Later requests finish first.
    for (int i = 0; i < 40 - n; ++i) co_await asio::post(ctx_, asio::use_awaitable);
    co_return co_await text_response(200, "body " + std::to_string(n));
  });
  std::vector<std::int32_t> ids;
  // Forty streams at once, within the default cap of 100 concurrent streams.
  for (int i = 0; i < 40; ++i) ids.push_back(client_->request("GET", "/" + std::to_string(i)));
  run();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client_->replies[ids[static_cast<std::size_t>(i)]].body, "body " + std::to_string(i));
  }
}

// A 64 MiB upload to a handler that reads slower than the client sends: what the session holds
// never exceeds one stream window, and the body arrives whole.
TEST_F(H2SessionTest, SlowConsumerBoundsRequestBodyMemory) {
  constexpr std::uint64_t kTotal = 64ull << 20;
  H2Limits limits;
  Gate gate(ctx_);
  std::uint64_t got = 0;
  bool intact = true;
  start(
      [&](Request& req) -> asio::awaitable<Response> {
        // The Gate lets one read through per step(), so the handler takes at most one 64 KiB
        // buffer per step while the client sends as fast as the window allows.
        std::vector<char> buf(64 * 1024);
        for (;;) {
          co_await gate.pass();
          std::size_t n = co_await req.body->read_some(buf);
          if (n == 0) break;
          for (std::size_t i = 0; i < n; ++i) intact = intact && buf[i] == pattern(got + i);
          got += n;
        }
        co_return co_await text_response(200, std::to_string(got));
      },
      limits);
  RequestBody body{kTotal};
  auto id = client_->request("PUT", "/upload", {}, &body);
  std::size_t max_held = 0;
  // Each turn opens the gate once and steps. |max_held| samples what the session holds between
  // steps.
  for (int i = 0; i < 100000 && !client_->replies[id].ended; ++i) {
    gate.open();
    step();
    max_held = std::max(max_held, server_->request_bytes_held());
  }
  run();
  EXPECT_EQ(client_->replies[id].body, std::to_string(kTotal));
  EXPECT_TRUE(intact);
  // The 1 MiB stream window is the ceiling: the client cannot send past what the handler's reads
  // have opened.
  EXPECT_LE(max_held, limits.stream_window);
  // The client did outpace the handler, so the bound was what held memory down.
  EXPECT_GT(max_held, limits.stream_window / 2);
}

// A client that stops reading a large download: production stops a couple of chunks ahead of
// what the transport took, and resumes when the client reads again.
TEST_F(H2SessionTest, SlowReaderBoundsResponseMemory) {
  constexpr std::uint64_t kTotal = 8ull << 20;
  // The bound used for both produced bytes and held bytes: room for the read-ahead and one batch
  // in flight.
  constexpr std::uint64_t kBound = 256 * 1024;
  std::uint64_t produced = 0;
  start([&](Request&) -> asio::awaitable<Response> {
    Response res;
    res.body = std::make_unique<PatternStream>(kTotal, &produced);
    co_return res;
  },
        {}, /*manual_window=*/true, /*keep_bodies=*/false);
  auto id = client_->request("GET", "/big");

  // The transport takes nothing: only the read-ahead is produced.
  take_output_ = false;
  // Five steps get the request in and the handler started. With output not taken, everything the
  // session produces stays in its buffers.
  for (int i = 0; i < 5; ++i) step();  // the request goes in, output stays put
  // Extra polls give the producer every chance to run further ahead; it has to stop by itself.
  for (int i = 0; i < 50; ++i) ctx_.poll();
  EXPECT_LE(produced, kBound);
  EXPECT_LE(server_->response_bytes_held(), kBound);

  // The transport flows but the client grants no window: the lead stays bounded.
  take_output_ = true;
  run();
  // The client's default initial window is used up and never credited back, so only part of the
  // body arrives.
  EXPECT_LT(client_->received, kTotal);
  EXPECT_LE(produced - client_->received, kBound);

  // The client reads in small steps: the lead never grows past the bound.
  std::uint64_t max_lead = 0;
  std::uint64_t consumed = 0;
  for (int i = 0; i < 1'000'000 && !client_->replies[id].ended; ++i) {
    if (client_->received > consumed) {
      // Credits back exactly what arrived since the last step, so the window reopens in small
      // amounts and the server's lead is sampled after each one.
      nghttp2_session_consume(client_->session, id, static_cast<size_t>(client_->received - consumed));
      consumed = client_->received;
    }
    step();
    max_lead = std::max(max_lead, produced - client_->received);
    EXPECT_LE(server_->response_bytes_held(), kBound);
  }
  EXPECT_TRUE(client_->replies[id].ended);
  EXPECT_EQ(client_->replies[id].body_bytes, kTotal);
  EXPECT_TRUE(client_->replies[id].body_matches_pattern);
  EXPECT_LE(max_lead, kBound);
}

TEST_F(H2SessionTest, ClientResetStopsTheRequest) {
  std::uint64_t produced = 0;
  bool stream_destroyed = false;
  bool read_failed = false;
  start([&](Request& req) -> asio::awaitable<Response> {
    if (req.target == "/upload") {
      std::vector<char> buf(1024);
      try {
        while (co_await req.body->read_some(buf) > 0) {
        }
      } catch (const std::exception&) {
        read_failed = true;
      }
      co_return co_await text_response(200, "done");
    }
    Response res;
    res.body = std::make_unique<PatternStream>(std::nullopt, &produced, &stream_destroyed);
    co_return res;
  },
        {}, /*manual_window=*/true, /*keep_bodies=*/false);

  // The upload is held, so the handler sits in read_some with no data when the reset comes. The
  // reset must make that read throw.
  RequestBody held{1 << 20, 0, /*hold=*/true};
  auto upload = client_->request("PUT", "/upload", {}, &held);
  auto endless = client_->request("GET", "/endless");
  // Twenty steps let the endless stream send some data within its default window while the upload
  // waits.
  for (int i = 0; i < 20; ++i) step();
  EXPECT_GT(client_->replies[endless].body_bytes, 0u);
  EXPECT_FALSE(read_failed);

  // The client resets both streams. For the upload, the handler's pending read fails; for the
  // endless answer, its body stream is destroyed.
  nghttp2_submit_rst_stream(client_->session, NGHTTP2_FLAG_NONE, upload, NGHTTP2_CANCEL);
  nghttp2_submit_rst_stream(client_->session, NGHTTP2_FLAG_NONE, endless, NGHTTP2_CANCEL);
  run();
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(stream_destroyed);
  std::uint64_t after_reset = produced;
  // More steps and polls must produce nothing: a reset body is never read again.
  for (int i = 0; i < 20; ++i) {
    step();
    ctx_.poll();
  }
  EXPECT_EQ(produced, after_reset);
  // The handler still answers "done", but that answer never reaches the client.
  EXPECT_EQ(client_->replies[upload].statuses, std::vector<std::string>{});
}

// Bodies a handler never reads are dropped and their window given back, so later uploads flow. A
// short rest is read to its end (some clients fail an upload that is reset, even after the
// answer); a long one is cut short once past the drop limit.
TEST_F(H2SessionTest, UnreadBodiesDoNotStarveTheConnection) {
  // Runs once with a drop limit above each 512 KiB body, so dropped bodies are read whole, and
  // once with 64 KiB, below it, so they are cut short.
  for (std::uint64_t drop_limit : {std::uint64_t{16} << 20, std::uint64_t{64} << 10}) {
    SCOPED_TRACE(drop_limit);
    H2Limits limits;
    // Windows smaller than the bodies. If an ignored body kept its window, the 256 KiB connection
    // window would be gone after the first one and later uploads would stall.
    limits.stream_window = 128 * 1024;
    limits.connection_window = 256 * 1024;
    limits.drop_limit = drop_limit;
    start(
        [&](Request& req) -> asio::awaitable<Response> {
          if (req.target == "/ignore") co_return co_await text_response(403, "Forbidden");
          std::vector<char> buf(16 * 1024);
          std::uint64_t total = 0;
          while (std::size_t n = co_await req.body->read_some(buf)) total += n;
          co_return co_await text_response(201, std::to_string(total));
        },
        limits);
    // Eight 512 KiB bodies make 4 MiB, sixteen times the connection window, so the final upload
    // only completes if every dropped byte was credited back.
    std::vector<RequestBody> bodies(8, RequestBody{512 * 1024});
    for (auto& body : bodies) {
      auto id = client_->request("PUT", "/ignore", {}, &body);
      run();
      const Reply& r = client_->replies[id];
      EXPECT_EQ(r.statuses, std::vector<std::string>{"403"});
      EXPECT_TRUE(r.ended);
      EXPECT_EQ(r.error, NGHTTP2_NO_ERROR);
      // Above the body size, the whole upload is read and dropped. Below it, the client stops
      // partway, yet the stream still ends with NO_ERROR after the 403.
      if (drop_limit > body.total) {
        EXPECT_EQ(body.sent, body.total);
      } else {
        EXPECT_LT(body.sent, body.total);
      }
    }
    RequestBody last{1 << 20};
    auto id = client_->request("PUT", "/read", {}, &last);
    run();
    EXPECT_EQ(client_->replies[id].body, std::to_string(1 << 20));
  }
}

TEST_F(H2SessionTest, FailuresResetOnlyTheirStream) {
  struct Case {
    const char* target;
    std::uint32_t error;
  };
  // Each failure must reset its own stream with INTERNAL_ERROR, while /fine on the same connection
  // finishes cleanly with all 1000 bytes.
  const Case cases[] = {
      {"/throws", NGHTTP2_INTERNAL_ERROR},
      {"/stream-fails", NGHTTP2_INTERNAL_ERROR},
      {"/stream-short", NGHTTP2_INTERNAL_ERROR},
      {"/file-short", NGHTTP2_INTERNAL_ERROR},
      {"/fine", NGHTTP2_NO_ERROR},
  };
  char path[] = "/tmp/h2_session_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "short", 5), 5);
  auto file = std::make_shared<server::FileHandle>(fd);
  std::uint64_t produced_a = 0, produced_b = 0;
  start([&](Request& req) -> asio::awaitable<Response> {
    Response res;
    if (req.target == "/throws") throw std::runtime_error("handler bug");
    // Throws once 40000 of the announced 200000 bytes have been produced, after part of the body
    // may already be out.
    if (req.target == "/stream-fails") res.body = std::make_unique<PatternStream>(200000, &produced_a, nullptr, 40000);
    if (req.target == "/stream-short") {
      // Claims more than it yields.
      class Short final : public server::BodyStream {
       public:
        // Announces 1000 bytes but ends after 10, so the announced length is never met.
        std::optional<std::uint64_t> size() const override { return 1000; }
        asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
          std::size_t n = done_ ? 0 : 10;
          done_ = true;
          std::memset(buffer.data(), 'x', n);
          co_return n;
        }

       private:
        bool done_ = false;
      };
      res.body = std::make_unique<Short>();
    }
    // Asks for 100 bytes of a 5-byte file, so the file runs out early.
    if (req.target == "/file-short") res.body = server::FileBody{file, 0, 100};
    if (req.target == "/fine") res.body = std::make_unique<PatternStream>(1000, &produced_b);
    co_return res;
  });
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(client_->request("GET", c.target));
  run();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    const Reply& r = client_->replies[ids[i]];
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.error, cases[i].error);
  }
  EXPECT_EQ(client_->replies[ids.back()].body_bytes, 1000u);
}

TEST_F(H2SessionTest, ContinueIsSentWhenTheBodyIsWanted) {
  start([&](Request& req) -> asio::awaitable<Response> {
    std::vector<char> buf(4096);
    std::uint64_t total = 0;
    while (std::size_t n = co_await req.body->read_some(buf)) total += n;
    co_return co_await text_response(200, std::to_string(total));
  });
  // The body is held, so the 100 must come from the server as the handler starts reading, not from
  // data arriving.
  RequestBody body{3000, 0, /*hold=*/true};
  auto id = client_->request("PUT", "/f", {{"expect", "100-continue"}}, &body);
  run();
  // Only the interim status so far; the final one needs the whole body.
  EXPECT_EQ(client_->replies[id].statuses, std::vector<std::string>{"100"});
  body.hold = false;
  // Clearing |hold| alone is not enough: nghttp2 only calls a deferred provider again after
  // resume_data.
  nghttp2_session_resume_data(client_->session, id);
  run();
  EXPECT_EQ(client_->replies[id].statuses, (std::vector<std::string>{"100", "200"}));
  EXPECT_EQ(client_->replies[id].body, "3000");
}

// File bodies, read into the output, for every way the peer's window lets them out: many streams
// at once, a window of a few hundred bytes, a shut one.
class H2FileBodies : public H2SessionTest {
 protected:
  void SetUp() override {
    char path[] = "/tmp/h2_session_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // 3 MiB plus 123 bytes whose values change with position, so a range read from a wrong offset
    // differs from the expected substring.
    text_.resize((3 << 20) + 123);
    for (std::size_t i = 0; i < text_.size(); ++i) text_[i] = static_cast<char>(i * 7 + i / 1000);
    ASSERT_EQ(::pwrite(fd, text_.data(), text_.size(), 0), static_cast<ssize_t>(text_.size()));
    file_ = std::make_shared<server::FileHandle>(fd);
  }

  void serve(bool manual_window = false) {
    start([this](Request& req) -> asio::awaitable<Response> {
      Response res;
      if (req.target == "/whole") res.body = server::FileBody{file_, 0, text_.size()};
      // Starts at 1000 and runs text_.size() - 5000 bytes, stopping 4000 bytes before the end.
      if (req.target == "/range") res.body = server::FileBody{file_, 1000, text_.size() - 5000};
      if (req.target == "/small") res.body = server::FileBody{file_, 7, 100};
      co_return res;
    },
          {}, manual_window);
  }

  std::string expected(const std::string& target) const {
    if (target == "/whole") return text_;
    if (target == "/range") return text_.substr(1000, text_.size() - 5000);
    // Every other target falls here too, so expected() only fits the three targets serve()
    // answers.
    return text_.substr(7, 100);
  }

  std::string text_;
  std::shared_ptr<server::FileHandle> file_;
};

TEST_F(H2FileBodies, ManyStreamsAtOnce) {
  serve();
  // Windows far larger than the bodies: only the session's own batches bound what it holds.
  const nghttp2_settings_entry large_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &large_window, 1);
  nghttp2_submit_window_update(client_->session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  std::vector<std::pair<std::int32_t, std::string>> asked;
  for (int i = 0; i < 12; ++i) {
    const std::string target = i % 3 == 0 ? "/whole" : i % 3 == 1 ? "/range" : "/small";
    asked.emplace_back(client_->request("GET", target), target);
  }
  run();
  for (const auto& [id, target] : asked) {
    SCOPED_TRACE(target);
    const Reply& r = client_->replies[id];
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.error, NGHTTP2_NO_ERROR);
    EXPECT_EQ(*r.header("content-length"), std::to_string(expected(target).size()));
    EXPECT_TRUE(r.body == expected(target));
  }
  // Nothing is read ahead, and output goes out in batches of bounded size (a frame over the mark).
  const H2Limits limits;
  // flush_bytes, plus one more DATA frame of at most the default 16 KiB frame size, plus 64 bytes
  // of slack.
  EXPECT_LE(max_batch_memory_, limits.flush_bytes + 16 * 1024 + 64);
}

TEST_F(H2FileBodies, SmallWindow) {
  serve(/*manual_window=*/true);
  // 700 bytes per stream and bites of at most 300 force DATA frames of a few hundred bytes, each
  // cutting a file read short.
  const nghttp2_settings_entry small_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 700};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &small_window, 1);
  const auto id = client_->request("GET", "/range");
  std::uint64_t consumed = 0;
  for (int i = 0; i < 1'000'000 && !client_->replies[id].ended; ++i) {
    step();
    // The client takes its data in small bites.
    const std::uint64_t bite = std::min<std::uint64_t>(client_->received - consumed, 300);
    nghttp2_session_consume(client_->session, id, static_cast<std::size_t>(bite));
    consumed += bite;
    // What is held stays within one batch, however small the window.
    EXPECT_LE(server_->response_bytes_held(), H2Limits{}.flush_bytes + 16 * 1024 + 64);
  }
  EXPECT_TRUE(client_->replies[id].ended);
  EXPECT_TRUE(client_->replies[id].body == expected("/range"));
}

TEST_F(H2FileBodies, ShutWindowIsResetAfterTheStall) {
  const args::Timeouts timeouts{30, 60, 60};
  serve(/*manual_window=*/true);
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &closed_window, 1);
  run();
  const auto id = client_->request("GET", "/whole");
  run();
  EXPECT_EQ(client_->replies[id].statuses, std::vector<std::string>{"200"});
  // With a shut window, nothing of the file has been read ahead, so nothing is held.
  EXPECT_EQ(server_->response_bytes_held(), 0u);
  // One second short of the stall time the stream stays. At exactly the stall time it is reset
  // with CANCEL, while check_timeouts still returns false and the connection is kept.
  EXPECT_FALSE(server_->check_timeouts(watch_clock() + timeouts.stall - 1, timeouts));
  run();
  EXPECT_FALSE(client_->replies[id].closed);
  EXPECT_FALSE(server_->check_timeouts(watch_clock() + timeouts.stall, timeouts));
  run();
  EXPECT_TRUE(client_->replies[id].closed);
  EXPECT_EQ(client_->replies[id].error, NGHTTP2_CANCEL);
}

// Moves this thread's watch clock |seconds| on and applies |timeouts| there.
bool after_seconds(H2Session& session, std::uint32_t seconds, const args::Timeouts& timeouts) {
  // check_timeouts is given the clock after the sweep, so the session judges its last activity
  // against the moved time.
  sweep_watches(watch_clock() + seconds);
  return session.check_timeouts(watch_clock(), timeouts);
}

// A peer that opens streams and never opens its window: nothing is read ahead for them, and once
// they have not moved for the stall time they are reset and their bodies released.
TEST_F(H2SessionTest, StalledAnswersHoldNothingAndAreReset) {
  const args::Timeouts timeouts{30, 60, 60};
  std::uint64_t produced = 0;
  bool destroyed = false;
  start([&](Request&) -> asio::awaitable<Response> {
    Response res;
    res.body = std::make_unique<PatternStream>(1 << 20, &produced, &destroyed);
    co_return res;
  },
        {}, /*manual_window=*/true);
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &closed_window, 1);
  run();
  auto id = client_->request("GET", "/big");
  run();
  EXPECT_EQ(client_->replies[id].statuses, std::vector<std::string>{"200"});
  // The handler has returned and HEADERS went out, but the body stream has not been read at all.
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(server_->response_bytes_held(), 0u);

  // Stall minus two seconds, then two more: the reset lands exactly at the stall time, counted
  // from when the answer stopped moving.
  EXPECT_FALSE(after_seconds(*server_, timeouts.stall - 2, timeouts));
  run();
  EXPECT_FALSE(client_->replies[id].closed);
  EXPECT_FALSE(after_seconds(*server_, 2, timeouts));
  run();
  EXPECT_TRUE(client_->replies[id].closed);
  EXPECT_EQ(client_->replies[id].error, NGHTTP2_CANCEL);
  EXPECT_TRUE(destroyed);
  // Only the stream goes; the connection gets no GOAWAY and takes the next request.
  EXPECT_FALSE(client_->goaway);

  // The window opening in time lets the answer flow as usual.
  produced = 0;
  auto next = client_->request("GET", "/big");
  run();
  // Opens this stream's window by 1 MiB at once. Each turn of the loop then credits back what
  // arrived, so the connection window keeps flowing too.
  nghttp2_submit_window_update(client_->session, NGHTTP2_FLAG_NONE, next, 1 << 20);
  std::uint64_t consumed = 0;
  for (int i = 0; i < 1000 && !client_->replies[next].ended; ++i) {
    run();
    nghttp2_session_consume(client_->session, next, static_cast<std::size_t>(client_->received - consumed));
    consumed = client_->received;
  }
  EXPECT_EQ(client_->replies[next].body_bytes, 1u << 20);
}

// A connection may keep only so many answers open behind windows its peer keeps shut: past the
// cap, the ones stalled longest are reset and give back their files and streams.
TEST_F(H2SessionTest, StalledAnswersPastTheCapAreReset) {
  const args::Timeouts timeouts{30, 60, 60};
  char path[] = "/tmp/h2_session_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::pwrite(fd, "0123456789", 10, 0), 10);
  auto file = std::make_shared<server::FileHandle>(fd);
  std::uint64_t produced = 0;
  std::vector<std::unique_ptr<bool>> destroyed;
  H2Limits limits;
  // A cap of two stalled answers with a five-second grace. The first three requests are three
  // seconds older than the last two.
  limits.max_stalled_bodies = 2;
  limits.stalled_body_grace = 5;
  start([&](Request& req) -> asio::awaitable<Response> {
    Response res;
    if (req.target == "/file") {
      res.body = server::FileBody{file, 0, 10};
    } else if (req.target == "/text") {
      res.body = std::string(100, 'x');  // holds no descriptor: never counted
    } else {
      destroyed.push_back(std::make_unique<bool>(false));
      res.body = std::make_unique<PatternStream>(1 << 20, &produced, destroyed.back().get());
    }
    co_return res;
  },
        limits, /*manual_window=*/true);
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &closed_window, 1);
  run();
  const auto old_file = client_->request("GET", "/file");
  const auto old_stream = client_->request("GET", "/stream");
  const auto text = client_->request("GET", "/text");
  run();
  // Three seconds on, nothing has passed the grace yet.
  EXPECT_FALSE(after_seconds(*server_, 3, timeouts));
  const auto new_file = client_->request("GET", "/file");
  const auto new_stream = client_->request("GET", "/stream");
  run();
  // Two stalled past the grace: within the cap.
  EXPECT_FALSE(after_seconds(*server_, 2, timeouts));
  run();
  for (auto id : {old_file, old_stream, new_file, new_stream, text}) EXPECT_FALSE(client_->replies[id].closed);
  // Four: the two older ones go.
  EXPECT_FALSE(after_seconds(*server_, 3, timeouts));
  run();
  for (auto id : {old_file, old_stream}) {
    EXPECT_TRUE(client_->replies[id].closed);
    EXPECT_EQ(client_->replies[id].error, NGHTTP2_CANCEL);
  }
  for (auto id : {new_file, new_stream, text}) EXPECT_FALSE(client_->replies[id].closed);
  // Only the /stream requests made PatternStreams, in request order, so entry 0 is the older,
  // reset one and entry 1 the newer one, still open.
  ASSERT_EQ(destroyed.size(), 2u);
  EXPECT_TRUE(*destroyed[0]);
  EXPECT_FALSE(*destroyed[1]);
  EXPECT_EQ(file.use_count(), 2);  // here, and the newer file answer
  EXPECT_FALSE(client_->goaway);
  // Gone with the connection, before what they refer to here.
  server_->close();
  run();
  EXPECT_TRUE(*destroyed[1]);
  // After close(), the session has let go of the remaining file answer, leaving only the test's
  // reference.
  EXPECT_EQ(file.use_count(), 1);
}

// Short of descriptors, a connection whose streams all wait on the peer is cut at once rather than
// at the stall timeout; one with a stream still being worked on, or while descriptors last, is not.
TEST_F(H2SessionTest, ShortOfDescriptorsConnectionsThatOnlyWaitAreCut) {
  const args::Timeouts timeouts{30, 60, 60};
  std::uint64_t produced = 0;
  Gate gate(ctx_);
  H2Limits limits;
  limits.short_descriptors_stall = 2;
  start([&](Request& req) -> asio::awaitable<Response> {
    if (req.target == "/slow") co_await gate.pass();
    Response res;
    res.body = std::make_unique<PatternStream>(1 << 20, &produced);
    co_return res;
  },
        limits, /*manual_window=*/true);
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &closed_window, 1);
  run();
  client_->request("GET", "/stalled");
  client_->request("GET", "/slow");
  run();
  // One second after both requests: too soon, even when short of descriptors.
  sweep_watches(watch_clock() + 1);
  EXPECT_FALSE(server_->check_timeouts(watch_clock(), timeouts, true)) << "too soon";
  // Three seconds on, /stalled has waited long enough, but /slow is still inside its handler
  // behind the Gate, so not every stream is waiting on the peer.
  sweep_watches(watch_clock() + 2);
  EXPECT_FALSE(server_->check_timeouts(watch_clock(), timeouts, true)) << "a handler is still at work";
  // Opening the gate lets /slow answer; only now does its answer start waiting on the shut window.
  gate.open();
  run();
  EXPECT_FALSE(server_->check_timeouts(watch_clock(), timeouts, true)) << "the answer has only just begun";
  sweep_watches(watch_clock() + 2);
  // Two seconds later both streams have waited long enough. The connection is cut only when
  // descriptors are reported short.
  EXPECT_FALSE(server_->check_timeouts(watch_clock(), timeouts, false)) << "descriptors to spare";
  EXPECT_TRUE(server_->check_timeouts(watch_clock(), timeouts, true));
  // Every request stops at its next step, so no coroutine outlives the test's locals.
  server_->close();
  run();
}

// A handler that answered without reading the body leaves nothing for the session to keep: while
// the answer waits for the peer's window, the body is dropped as it arrives.
TEST_F(H2SessionTest, BodiesBehindAStalledAnswerAreNotHeld) {
  // The handler answers 403 without touching the body, and each answer then waits on the shut
  // window.
  start([](Request&) { return text_response(403, "Forbidden"); }, {}, /*manual_window=*/true);
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(client_->session, NGHTTP2_FLAG_NONE, &closed_window, 1);
  run();
  std::vector<RequestBody> bodies(4, RequestBody{1 << 20});
  for (auto& body : bodies) client_->request("PUT", "/x", {}, &body);
  std::size_t max_held = 0;
  // request_bytes_held must stay at zero at every step while four 1 MiB bodies are sent.
  for (int i = 0; i < 10000 && step(); ++i) max_held = std::max(max_held, server_->request_bytes_held());
  EXPECT_EQ(max_held, 0u);
  // Every body still goes out whole: dropping its bytes gives the window back.
  for (const auto& body : bodies) EXPECT_EQ(body.sent, body.total);
}

TEST_F(H2SessionTest, IdleConnectionsAreToldToGoAway) {
  const args::Timeouts timeouts{30, 60, 60};
  start([](Request&) { return text_response(200, "ok"); });
  auto id = client_->request("GET", "/");
  run();
  EXPECT_EQ(client_->replies[id].body, "ok");
  // Activity was stamped when the request ran. At idle minus two seconds there is no GOAWAY; at
  // the idle time a GOAWAY with NO_ERROR goes out, and with no stream open the session is finished
  // at once.
  EXPECT_FALSE(after_seconds(*server_, timeouts.idle - 2, timeouts));
  run();
  EXPECT_FALSE(client_->goaway);
  EXPECT_FALSE(after_seconds(*server_, 2, timeouts));
  run();
  EXPECT_EQ(client_->goaway, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server_->finished());
}

// A header block left open blocks the connection (nothing else may come until it ends).
TEST_F(H2SessionTest, UnfinishedHeaderBlocksEndTheConnection) {
  const args::Timeouts timeouts{30, 60, 60};
  start([](Request&) { return text_response(200, "ok"); });
  take_output_ = false;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // SETTINGS, empty
  // HEADERS on stream 1 with END_STREAM but not END_HEADERS: ":method: GET" and then nothing.
  bytes += std::string("\0\0\x01\x01\x01\0\0\0\x01\x82", 10);
  // An open header block is not an error when it arrives, only once it has lasted |head|.
  ASSERT_TRUE(server_->receive(bytes));
  EXPECT_FALSE(after_seconds(*server_, timeouts.head - 2, timeouts));
  EXPECT_FALSE(after_seconds(*server_, 2, timeouts));
  std::string out;
  for (const auto& piece : server_->prepare_output()) out.append(piece.data, piece.size);
  server_->output_written();
  // The last frame is a GOAWAY (type 7) with ENHANCE_YOUR_CALM (0xb).
  ASSERT_GE(out.size(), 17u);
  // The GOAWAY frame is 17 bytes: a 9-byte header plus the last stream id and the error code. Byte
  // 3 of it is the frame type, and its last 4 bytes are the error code.
  EXPECT_EQ(out[out.size() - 17 + 3], '\x07');
  EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\0\x0b", 4));
  // A GOAWAY the peer never takes does not keep the connection.
  EXPECT_TRUE(after_seconds(*server_, timeouts.stall, timeouts));
}

// Every stream reset for the peer's fault costs the server work; a peer that keeps earning them
// is sent away.
TEST_F(H2SessionTest, PeersThatKeepFailingAreSentAway) {
  H2Limits limits;
  // A 1 KiB header limit against 2 KiB fields makes each such request the peer's fault. Four stay
  // under the cap of five, and the plain request in between shows the connection still serving.
  // The fifth reaches the cap and earns a GOAWAY with ENHANCE_YOUR_CALM.
  limits.max_header_bytes = 1024;
  limits.max_peer_errors = 5;
  start([](Request&) { return text_response(200, "ok"); }, limits);
  for (int i = 0; i < 4; ++i) client_->request("GET", "/", {{"x-big", std::string(2048, 'a')}});
  run();
  EXPECT_FALSE(client_->goaway);
  auto fine = client_->request("GET", "/");
  run();
  EXPECT_EQ(client_->replies[fine].body, "ok");
  client_->request("GET", "/", {{"x-big", std::string(2048, 'a')}});
  run();
  EXPECT_EQ(client_->goaway, NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST_F(H2SessionTest, GarbageEndsTheSession) {
  start([](Request&) { return text_response(200, ""); });
  // An HTTP/1.1 request line is not the HTTP/2 preface, so receive() reports the connection beyond
  // use and the session is finished at once.
  EXPECT_FALSE(server_->receive("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_TRUE(server_->finished());
}

}  // namespace
}  // namespace tovu
