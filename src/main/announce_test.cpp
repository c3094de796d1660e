/*
 * Checks the announcement text and address expansion: one line versus an indented list, the TLS
 * scheme and URI prefix, sorting that keeps duplicates, and expansion of the unspecified IPv4
 * address on the host that runs the test.
 */
#include "main/announce.hpp"

#include <gtest/gtest.h>

namespace tovu {
namespace {

args::BindAddr addr(const char* text) { return *args::BindAddr::parse(text); }

TEST(ListeningUrls, OneAddressIsOneLine) {
  args::Settings s;
  s.port = 5000;
  EXPECT_EQ(listening_urls(s, {addr("127.0.0.1")}), "Listening on http://127.0.0.1:5000/");
  s.tls_cert = "cert.pem";
  s.uri_prefix = "/files/";
  EXPECT_EQ(listening_urls(s, {addr("::1")}), "Listening on https://[::1]:5000/files/");
}

TEST(ListeningUrls, SeveralAddressesAreAnIndentedList) {
  args::Settings s;
  s.port = 8080;
  EXPECT_EQ(listening_urls(s, {addr("127.0.0.1"), addr("192.168.1.20"), addr("::1")}),
            "Listening on:\n  http://127.0.0.1:8080/\n  http://192.168.1.20:8080/\n  http://[::1]:8080/\n");
}

TEST(AnnounceAddrs, SortsFamiliesAndKeepsDuplicates) {
  // With no unspecified address the interface table is never read, so the result does not depend
  // on the host.
  auto out = announce_addrs({addr("::1"), addr("10.0.0.2"), addr("10.0.0.1"), addr("10.0.0.2")});
  std::vector<std::string> text;
  for (auto& a : out) text.push_back(a.to_string());
  EXPECT_EQ(text, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.2", "::1"}));
}

TEST(AnnounceAddrs, UnspecifiedExpandsToInterfaces) {
  auto out = announce_addrs({addr("0.0.0.0")});
  ASSERT_FALSE(out.empty());
  bool loopback = false;
  for (auto& a : out) {
    EXPECT_FALSE(a.v6);
    loopback |= a.to_string() == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tovu
