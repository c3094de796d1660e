#include "util/trusted_proxies.hpp"

#include <gtest/gtest.h>

namespace tovu {
namespace {

// Fails the test, printing the invalid values, when parsing fails, and carries on with an empty
// set so later checks still run.
TrustedProxies parse_ok(const std::vector<std::string>& values) {
  std::string invalid;
  auto proxies = TrustedProxies::parse(values, invalid);
  EXPECT_TRUE(proxies.has_value()) << invalid;
  return proxies.value_or(TrustedProxies{});
}

TEST(TrustedProxies, RangesHoldTheirAddressesOnly) {
  const TrustedProxies proxies = parse_ok({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "172.16.0.0/12"});
  struct Case {
    const char* address;
    bool trusted;
  };
  // Covers both ends of a range, prefixes not on a byte boundary (/12), IPv4-mapped IPv6 matching
  // IPv4 ranges, and text that is no bare address, including a port.
  const Case cases[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true},   {"11.0.0.1", false},
      {"192.168.1.7", true},      {"192.168.1.8", false},     {"172.31.255.1", true},
      {"172.32.0.1", false},      {"2001:db8::1", true},      {"2001:db9::1", false},
      {"::ffff:10.1.2.3", true},  {"::ffff:11.1.2.3", false}, {"::a00:1", false},
      {"not an address", false},  {"", false},                {"10.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(proxies.contains(c.address), c.trusted);
  }
  // An empty set trusts nothing; a /0 range trusts every address of its own family only.
  EXPECT_FALSE(TrustedProxies{}.contains("10.0.0.1"));
  EXPECT_TRUE(parse_ok({"0.0.0.0/0"}).contains("203.0.113.1"));
  EXPECT_FALSE(parse_ok({"0.0.0.0/0"}).contains("2001:db8::1"));
  EXPECT_TRUE(parse_ok({"::/0"}).contains("2001:db8::1"));
}

TEST(TrustedProxies, NamesEveryValueThatIsNoRange) {
  std::string invalid;
  EXPECT_FALSE(TrustedProxies::parse({"10.0.0.0/8", "10.0.0.1/8", "host", "10.0.0.0/33", "::1/129", "1.2.3.4/",
                                      "1.2.3.4/x", "::ffff:1.2.3.4/24"},
                                     invalid));
  // Only the valid first value is missing from the list; the others keep their order and text.
  EXPECT_EQ(invalid, "10.0.0.1/8,host,10.0.0.0/33,::1/129,1.2.3.4/,1.2.3.4/x,::ffff:1.2.3.4/24");
}

TEST(TrustedProxies, ForwardedForGivesTheLastUntrustedHop) {
  const TrustedProxies proxies = parse_ok({"10.0.0.0/8"});
  struct Case {
    std::vector<std::string_view> values;
    std::string_view peer;
    std::string client;
  };
  // Each case gives the header values in order, the connecting peer and the expected client.
  const Case cases[] = {
      {{"203.0.113.5"}, "10.0.0.2", "203.0.113.5"},
      // A client's own (spoofed) entries come before what the trusted hops appended.
      {{"1.1.1.1, 203.0.113.5, 10.0.0.9"}, "10.0.0.2", "203.0.113.5"},
      {{"1.1.1.1", "203.0.113.5,10.0.0.9"}, "10.0.0.2", "203.0.113.5"},
      {{"2001:db8::5"}, "10.0.0.2", "2001:db8::5"},
      // Every hop trusted: the first.
      {{"10.0.0.7, 10.0.0.9"}, "10.0.0.2", "10.0.0.7"},
      // Garbage ends the walk at the trusted hop after it.
      {{"203.0.113.5, unknown, 10.0.0.9"}, "10.0.0.2", "10.0.0.9"},
      {{"garbage"}, "10.0.0.2", "10.0.0.2"},
      {{"203.0.113.5,, "}, "10.0.0.2", "203.0.113.5"},
      {{}, "10.0.0.2", "10.0.0.2"},
      // From a peer that is no trusted proxy the header is ignored.
      {{"203.0.113.5"}, "198.51.100.1", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "" : std::string(c.values.front()));
    EXPECT_EQ(forwarded_client(proxies, c.values, c.peer), c.client);
  }
}

}  // namespace
}  // namespace tovu
