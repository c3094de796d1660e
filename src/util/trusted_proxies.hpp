#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

// Address ranges of balancers whose word about the client is taken: their PROXY protocol header
// and their X-Forwarded-For. Pure: no I/O.
class TrustedProxies {
 public:
  struct Range {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;  // bits
    bool operator==(const Range&) const = default;
  };

  // Parses ranges such as "10.0.0.0/8", "2001:db8::/32" or a single address ("127.0.0.1" is
  // 127.0.0.1/32). Bits set past the prefix are refused: they hint at a typing mistake. Returns
  // the values that are not ranges, joined with ",", on failure.
  static std::optional<TrustedProxies> parse(const std::vector<std::string>& values, std::string& invalid);

  bool empty() const { return ranges_.empty(); }
  // Whether the textual address |address| lies in one of the ranges. An IPv4 address mapped into
  // IPv6 (::ffff:a.b.c.d) counts as the IPv4 address.
  bool contains(std::string_view address) const;

  bool operator==(const TrustedProxies&) const = default;

 private:
  std::vector<Range> ranges_;
};

// The client behind |peer| according to the X-Forwarded-For |values| (every such header's value,
// in order): walking the hops from the last, each one a trusted proxy appended, the first hop that
// is not itself a trusted proxy. When every hop is trusted, the first one. A hop that is not an IP
// address ends the walk at the trusted hop after it, since nothing it says can be checked. |peer|
// when it is not trusted or no hop names an address.
std::string forwarded_client(const TrustedProxies& proxies, const std::vector<std::string_view>& values,
                             std::string_view peer);

}  // namespace tovu
