#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovu {

// The PROXY protocol header a balancer sends before the client's bytes (version 1 in text,
// version 2 in binary), which names the client the balancer accepted.
struct ProxyHeader {
  enum class Status {
    NotProxy,  // the bytes begin something else (an HTTP request, a TLS ClientHello)
    NeedMore,  // a header so far, but not yet whole
    Invalid,   // a header that breaks the format, or one longer than kMaxProxyHeader
    Done,
  };
  Status status = Status::NotProxy;
  std::size_t length = 0;             // bytes of the whole header, for Done
  std::optional<std::string> source;  // the client's address; none for LOCAL, UNKNOWN or non-IP
};

// The longest header taken. Version 1 is at most 107 bytes; version 2 adds optional fields after
// the addresses, which a balancer keeps to a few hundred bytes.
inline constexpr std::size_t kMaxProxyHeader = 1024;

// Reads the header at the start of |bytes|. Pure: no I/O.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace tovu
