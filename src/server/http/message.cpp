/*
 * Helpers for HTTP messages: finding a header by lowercase name, splitting a target into path and
 * query, setting a single header, sizing each kind of Body, and response_framing, which decides
 * whether a body is sent and what length to state.
 */
#include "server/http/message.hpp"

#include <unistd.h>

namespace tovu::server {

const std::string* find_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    // Compared exactly, with no case folding; the first match wins.
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  // "/a?x" gives "/a"; "?x" and "" give "/".
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/a?x=1" gives "x=1"; "/a?" and "/a" both give an empty query.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// With headers a, b, a, setting "a" overwrites the first, erases the second, and leaves b where it
// was; appended when absent.
void Response::set_header(std::string_view lower_name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->first == lower_name) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers.emplace_back(std::string(lower_name), std::move(value));
}

std::optional<std::uint64_t> body_size(const Body& body) {
  struct Visitor {
    std::optional<std::uint64_t> operator()(std::monostate) const { return 0; }
    std::optional<std::uint64_t> operator()(const std::string& s) const { return s.size(); }
    std::optional<std::uint64_t> operator()(const FileBody& f) const { return f.length; }
    std::optional<std::uint64_t> operator()(const std::unique_ptr<BodyStream>& s) const {
      // A null stream counts as empty; otherwise the stream's own size, which may be unknown.
      return s ? s->size() : std::optional<std::uint64_t>(0);
    }
  };
  return std::visit(Visitor{}, body);
}

namespace {
bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::optional<std::uint64_t> parse_length(const std::string* text) {
  // Up to 19 digits can never overflow 64 bits; signs, spaces and empty text are refused.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}
}  // namespace

Framing response_framing(const Response& response, bool head_request) {
  Framing framing;
  if (status_has_no_body(response.status)) {
    framing.send_body = false;
    // A 304 keeps the length the full response would have, taken from its header; 1xx and 204
    // state none.
    if (response.status == 304) framing.content_length = parse_length(response.header("content-length"));
    return framing;
  }
  if (head_request) {
    framing.send_body = false;
    // A HEAD answer states its header's length if it parses, otherwise the length of the body it
    // would have sent.
    framing.content_length = parse_length(response.header("content-length"));
    if (!framing.content_length) framing.content_length = body_size(response.body);
    return framing;
  }
  framing.content_length = body_size(response.body);
  return framing;
}

}  // namespace tovu::server
