#pragma once

// The protocol-neutral request and response records. The HTTP/1.1 and HTTP/2 adapters fill a
// Request, the FileServer returns a Response; nothing below the adapters knows the protocol.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovu::server {

// Header names are lower case. Order is kept; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const Headers& headers, std::string_view lower_name);

// The request body, pulled chunk by chunk. Reading is what opens the flow (an HTTP/1.1 "100
// Continue", an HTTP/2 window update), so a slow consumer never makes memory grow.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to |buffer.size()| bytes; 0 means the body has ended. Throws on a transport error.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
  // The bytes still to come when the transport knows them up front, so a reader can size its
  // buffer to the body.
  virtual std::optional<std::uint64_t> length_hint() const { return std::nullopt; }
};

// A request body the client framed wrongly (a malformed chunk), found while it was read: the
// request is answered 400, not as a failure of the server's.
class MalformedBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string method;
  std::string target;          // path and query exactly as received
  std::string scheme_authority;  // "https://host" when the request carried them (HTTP/2), else ""
  Headers headers;
  BodyReader* body = nullptr;  // never null while the handler runs
  // The count of client reads on this thread (client_reads()) once the request had arrived whole;
  // 0 when the adapter does not keep it. Kept answers use it to tell whether a look for changes
  // made since covers this request.
  std::uint64_t reads = 0;

  std::string_view path() const;   // target up to "?" ("/" when empty)
  std::string_view query() const;  // after the first "?", "" when none
  const std::string* header(std::string_view lower_name) const {
    return find_header(headers, lower_name);
  }
};

// An open file descriptor, closed when the last body that refers to it is gone.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A byte range of an open file: the HTTP/1.1 adapter may send it with sendfile(2).
struct FileBody {
  std::shared_ptr<FileHandle> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced piece by piece (multipart ranges, archives).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The total length when known up front; otherwise the body goes out chunked.
  virtual std::optional<std::uint64_t> size() const = 0;
  // Fills up to |buffer.size()| bytes; 0 means the body has ended. Throws on failure, which cuts
  // the connection (HTTP/1.1) or resets the stream (HTTP/2).
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
};

using Body = std::variant<std::monostate, std::string, FileBody, std::unique_ptr<BodyStream>>;

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;

  // Replaces every header named |lower_name|.
  void set_header(std::string_view lower_name, std::string value);
  void add_header(std::string lower_name, std::string value) {
    headers.emplace_back(std::move(lower_name), std::move(value));
  }
  const std::string* header(std::string_view lower_name) const {
    return find_header(headers, lower_name);
  }
};

// The body's length when it is known without producing it.
std::optional<std::uint64_t> body_size(const Body& body);

// How an adapter frames a response: the "content-length" it sends (none: chunked or end-of-stream
// framing) and whether the body goes out. A handler's own "content-length" counts only for HEAD,
// where no body is sent; otherwise the body itself decides, so the two can never disagree.
struct Framing {
  std::optional<std::uint64_t> content_length;
  bool send_body = true;
};
Framing response_framing(const Response& response, bool head_request);

}  // namespace tovu::server
