#include "main/h1_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/ascii.hpp"

namespace tovu::h1 {

namespace {

using namespace std::string_view_literals;

// A chunk-size line (size and extensions) and all trailers together are bounded: they are read
// and dropped, and must not keep a connection busy forever.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailers = 64 * 1024;

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : "!#$%&'*+-.^_`|~"sv) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr auto kToken = make_token_table();

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Visible characters, spaces and tabs, and bytes beyond ASCII; no other control characters.
bool is_field_text(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// The same over a whole value, eight bytes at a time: header values make up most of a head.
bool is_field_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // A high bit marks a byte below 0x20 (among bytes below 0x80) or a DEL; either needs a
    // closer look, which a tab passes.
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighs;
    const std::uint64_t del = word ^ (0x7f * kOnes);
    const std::uint64_t is_del = (del - kOnes) & ~del & kHighs;
    if ((control | is_del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!is_field_text(static_cast<unsigned char>(text[j]))) return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (!is_field_text(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Token characters in lower case, 0 for every other byte.
constexpr std::array<char, 256> make_lower_token_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (kToken[c]) table[c] = to_lower_ascii(static_cast<char>(c));
  }
  return table;
}
constexpr auto kLowerToken = make_lower_token_table();

// Copies the field name before the colon of |line| into |out| in lower case. False when there is
// no colon or the name is not a token (empty, or with a space before the colon).
bool copy_field_name(std::string_view line, std::string& out, std::size_t& colon) {
  colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out.resize(colon);
  char* dest = out.data();
  char valid = 1;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = kLowerToken[static_cast<unsigned char>(line[i])];
    dest[i] = c;
    valid = static_cast<char>(valid & (c != 0));
  }
  return valid != 0;
}

// Calls |visit| with each trimmed, non-empty element of a comma-separated list; stops early when
// it returns false.
template <class Visit>
bool for_each_element(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto element = trim_blanks(list.substr(0, comma));
    if (!element.empty() && !visit(element)) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

bool parse_decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the next line off |rest|, without its line end. The head always ends with a line feed.
std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  auto line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HeadError parse_request_line(std::string_view line, server::Request& request, HeadInfo& info) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return HeadError::BadRequest;
  const auto method = line.substr(0, first);
  line.remove_prefix(first + 1);
  const auto second = line.find(' ');
  if (second == std::string_view::npos) return HeadError::BadRequest;
  auto target = line.substr(0, second);
  const auto version = line.substr(second + 1);

  if (!is_token(method) || target.empty()) return HeadError::BadRequest;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return HeadError::BadRequest;
  }
  if (version == "HTTP/1.1"sv) {
    info.http10 = false;
  } else if (version == "HTTP/1.0"sv) {
    info.http10 = true;
  } else if (version.size() == 8 && version.starts_with("HTTP/"sv) && is_digit(version[5]) &&
             version[6] == '.' && is_digit(version[7])) {
    return HeadError::VersionNotSupported;
  } else {
    return HeadError::BadRequest;
  }
  request.method.assign(method);
  info.head_method = method == "HEAD"sv;
  // The absolute form, which clients send to proxies, names the scheme and host before the path:
  // they are kept apart, so the path is resolved like any other.
  request.scheme_authority.clear();
  for (std::string_view scheme : {"http://"sv, "https://"sv}) {
    if (target.size() < scheme.size() || !iequals_ascii(target.substr(0, scheme.size()), scheme)) continue;
    const auto path_start = target.find_first_of("/?", scheme.size());
    const auto authority = target.substr(scheme.size(), path_start - scheme.size());
    if (authority.empty()) return HeadError::BadRequest;
    request.scheme_authority.assign(scheme);
    request.scheme_authority += authority;
    target.remove_prefix(path_start == std::string_view::npos ? target.size() : path_start);
    if (target.empty() || target.front() == '?') {
      request.target.assign("/");
      request.target += target;
      return HeadError::None;
    }
    break;
  }
  // Anything else must be a path, but for "OPTIONS *" and the host:port a CONNECT names: a target
  // like "x/../y" or "a.txt" would otherwise be resolved as if it had a slash in front.
  const bool origin = target.front() == '/' || !request.scheme_authority.empty();
  if (!origin && !(target == "*"sv && method == "OPTIONS"sv) && method != "CONNECT"sv) return HeadError::BadRequest;
  request.target.assign(target);
  return HeadError::None;
}

}  // namespace

std::size_t leading_empty_lines(std::string_view data) {
  std::size_t i = 0;
  for (;;) {
    if (i < data.size() && data[i] == '\n') {
      i += 1;
    } else if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
      i += 2;
    } else {
      return i;
    }
  }
}

std::size_t find_head_end(std::string_view data, std::size_t& scanned) {
  std::size_t i = std::min(scanned, data.size());
  while (i < data.size()) {
    const void* found = std::memchr(data.data() + i, '\n', data.size() - i);
    if (!found) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    // The line this line feed ends is empty when a line feed comes right before it, or a CR
    // that itself follows a line feed.
    if ((nl >= 1 && data[nl - 1] == '\n') || (nl >= 2 && data[nl - 1] == '\r' && data[nl - 2] == '\n')) {
      return nl + 1;
    }
    i = nl + 1;
  }
  scanned = data.size();
  return 0;
}

HeadError parse_head(std::string_view head, server::Request& request, HeadInfo& info) {
  info = HeadInfo{};
  std::string_view rest = head;
  if (auto error = parse_request_line(take_line(rest), request, info); error != HeadError::None) return error;

  bool has_length = false;
  bool has_transfer_encoding = false;
  bool chunked_last = false;
  bool chunked_seen = false;
  bool other_coding = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  std::size_t hosts = 0;
  std::size_t count = 0;

  for (;;) {
    const auto line = take_line(rest);
    if (line.empty()) break;
    if (count == request.headers.size()) request.headers.emplace_back();
    auto& [name, stored_value] = request.headers[count++];
    // The name is checked and lowered in one pass. No space may come before the colon, and a
    // line may not start with one (the obsolete folding of a value over several lines).
    std::size_t colon = 0;
    if (!copy_field_name(line, name, colon)) return HeadError::BadRequest;
    const auto value = trim_blanks(line.substr(colon + 1));
    if (!is_field_text(value)) return HeadError::BadRequest;
    stored_value.assign(value);

    if (name == "content-length"sv) {
      // A list of one repeated value is one length; two different lengths are an attack on
      // whoever frames the message differently.
      const bool valid = for_each_element(value, [&](std::string_view element) {
        std::uint64_t length = 0;
        if (!parse_decimal(element, length) || (has_length && length != info.content_length)) return false;
        has_length = true;
        info.content_length = length;
        return true;
      });
      if (!valid || value.empty()) return HeadError::BadRequest;
    } else if (name == "transfer-encoding"sv) {
      has_transfer_encoding = true;
      bool valid = for_each_element(value, [&](std::string_view coding) {
        if (iequals_ascii(coding, "chunked"sv)) {
          if (chunked_seen) return false;  // chunked twice
          chunked_seen = chunked_last = true;
        } else {
          chunked_last = false;
          other_coding = true;
        }
        return true;
      });
      if (!valid) return HeadError::BadRequest;
    } else if (name == "connection"sv) {
      for_each_element(value, [&](std::string_view option) {
        if (iequals_ascii(option, "close"sv)) connection_close = true;
        if (iequals_ascii(option, "keep-alive"sv)) connection_keep_alive = true;
        return true;
      });
    } else if (name == "expect"sv) {
      info.expect_continue = !info.http10 && iequals_ascii(value, "100-continue"sv);
    } else if (name == "host"sv) {
      ++hosts;
    }
  }
  request.headers.resize(count);
  if (!request.scheme_authority.empty()) {
    // The host named in an absolute target is the one that counts, whatever the host field says.
    const auto authority = std::string_view(request.scheme_authority).substr(request.scheme_authority.find("://") + 3);
    auto host = std::find_if(request.headers.begin(), request.headers.end(),
                             [](const auto& field) { return field.first == "host"sv; });
    if (host == request.headers.end()) {
      request.headers.emplace_back("host", authority);
    } else {
      host->second.assign(authority);
      request.headers.erase(std::remove_if(host + 1, request.headers.end(),
                                           [](const auto& field) { return field.first == "host"sv; }),
                            request.headers.end());
    }
  }

  if (has_transfer_encoding) {
    // A length next to a transfer coding, or a coding on HTTP/1.0, leaves the framing to guess;
    // the body could be read as the start of another request, so such a request is refused.
    if (info.http10 || has_length || !chunked_last) return HeadError::BadRequest;
    if (other_coding) return HeadError::NotImplemented;
    info.body = BodyKind::Chunked;
  } else if (has_length && info.content_length > 0) {
    info.body = BodyKind::Length;
  }
  // Every HTTP/1.1 request names its host; one that does not is not from a conforming client.
  if (hosts == 0 && !info.http10 && request.scheme_authority.empty()) return HeadError::BadRequest;
  info.keep_alive = info.http10 ? connection_keep_alive && !connection_close : !connection_close;
  return HeadError::None;
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, std::span<char> out) {
  Step step;
  std::size_t i = 0;
  auto fail = [&] {
    step.consumed = i;
    step.error = true;
    return step;
  };
  while (i < in.size() && state_ != State::Done) {
    const auto c = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::Size:
        if (const int digit = hex_value(c); digit >= 0) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail();
          remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(digit);
          have_digit_ = true;
        } else if (!have_digit_) {
          return fail();
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return fail();
        }
        if (++line_bytes_ > kMaxChunkLine) return fail();
        ++i;
        break;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (!is_field_text(c) || ++line_bytes_ > kMaxChunkLine) {
          return fail();
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return fail();
        ++i;
        line_bytes_ = 0;
        have_digit_ = false;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::Data: {
        const std::size_t room = out.size() - step.produced;
        if (room == 0) {
          step.consumed = i;
          return step;
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, std::min(in.size() - i, room)));
        std::memcpy(out.data() + step.produced, in.data() + i, n);
        step.produced += n;
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return fail();
        ++i;
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail();
        ++i;
        state_ = State::Size;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          ++i;
          state_ = State::EndLf;
        } else {
          state_ = State::TrailerLine;
        }
        break;
      case State::TrailerLine:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (!is_field_text(c) || ++trailer_bytes_ > kMaxTrailers) {
          return fail();
        }
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return fail();
        ++i;
        state_ = State::TrailerStart;
        break;
      case State::EndLf:
        if (c != '\n') return fail();
        ++i;
        state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  step.consumed = i;
  return step;
}

}  // namespace tovu::h1
