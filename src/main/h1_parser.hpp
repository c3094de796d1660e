#pragma once

// HTTP/1.1 request framing without I/O: where a request head ends, what it says, and the decoding
// of a chunked body. The session feeds these from its read buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/http/message.hpp"

namespace tovu::h1 {

enum class BodyKind { None, Length, Chunked };

// What a request head says beyond the Request record itself.
struct HeadInfo {
  bool http10 = false;
  bool keep_alive = true;
  bool expect_continue = false;
  bool head_method = false;
  BodyKind body = BodyKind::None;
  std::uint64_t content_length = 0;
};

// A refused head, as the status of the answer that ends the connection.
enum class HeadError : unsigned {
  None = 0,
  BadRequest = 400,
  TooLarge = 431,
  NotImplemented = 501,          // a transfer coding other than chunked
  VersionNotSupported = 505,
};

// Line ends before a request line: a client may send one after a body. They are skipped.
std::size_t leading_empty_lines(std::string_view data);

// The offset just past the empty line that ends the head at the start of |data|, or 0 when it
// has not all arrived. |scanned| carries over how far earlier calls looked (start it at 0), so a
// head that arrives in many small pieces is searched once, not once per piece.
std::size_t find_head_end(std::string_view data, std::size_t& scanned);

// Parses a whole head, as delimited by find_head_end, into |request| (method, target, headers
// with lower-case names) and |info|. The request's strings keep their storage from the previous
// request, so a connection allocates nothing for heads no larger than those it has seen.
HeadError parse_head(std::string_view head, server::Request& request, HeadInfo& info);

// Decodes a chunked body incrementally: bytes go in as they arrive, data comes out, and chunk
// extensions and trailers are dropped.
class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of the input used
    std::size_t produced = 0;  // bytes of body data written to the output
    bool error = false;        // malformed framing: the rest of the connection cannot be trusted
  };
  Step decode(std::string_view in, std::span<char> out);
  bool done() const { return state_ == State::Done; }

  // Inside a chunk's data, the bytes of it still to come: a reader with nothing buffered may take
  // up to that many straight from the connection into its own memory, then report them with
  // skip_data. Zero elsewhere.
  std::uint64_t data_left() const { return state_ == State::Data ? remaining_ : 0; }
  void skip_data(std::uint64_t n) {
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::DataCr;
  }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, EndLf, Done };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  bool have_digit_ = false;
  std::size_t line_bytes_ = 0;     // of the current size line, bounded
  std::size_t trailer_bytes_ = 0;  // of all trailers, bounded
};

}  // namespace tovu::h1
