#include "main/proxy_protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovu {
namespace {

using Status = ProxyHeader::Status;

std::string v2(unsigned char version_command, unsigned char family, std::string body) {
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  out += static_cast<char>(version_command);
  out += static_cast<char>(family);
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xFF);
  return out + body;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// As HAProxy's send-proxy-v2 writes them: addresses, ports, then optional fields.
const std::string kV2Ipv4 = v2(0x21, 0x11, bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC3, 0x50, 0x13, 0x88}) +
                                               bytes({0x04, 0x00, 0x01, 0x00}));  // a NOOP field
const std::string kV2Ipv6 = v2(0x21, 0x21,
                               bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}) +
                                   std::string(16, '\0') + bytes({0, 80, 1, 187}));

TEST(ProxyProtocol, ReadsTheClientOfBothVersions) {
  struct Case {
    std::string input;
    Status status;
    std::size_t length;
    std::optional<std::string> source;
  };
  const std::string v1 = "PROXY TCP4 203.0.113.9 10.0.0.1 51000 443\r\n";
  const std::string v1_6 = "PROXY TCP6 2001:db8::1 ::1 51000 443\r\n";
  const Case cases[] = {
      {v1 + "GET / HTTP/1.1\r\n", Status::Done, v1.size(), "203.0.113.9"},
      {v1_6, Status::Done, v1_6.size(), "2001:db8::1"},
      {"PROXY UNKNOWN\r\n", Status::Done, 15, std::nullopt},
      {"PROXY UNKNOWN ffff::1 ::1 1 2\r\nrest", Status::Done, 31, std::nullopt},
      {kV2Ipv4 + "\x16\x03\x01", Status::Done, kV2Ipv4.size(), "192.0.2.7"},
      {kV2Ipv6, Status::Done, kV2Ipv6.size(), "2001:db8::42"},
      // LOCAL: the balancer's own health check, with or without addresses.
      {v2(0x20, 0x00, ""), Status::Done, 16, std::nullopt},
      {v2(0x20, 0x11, std::string(12, '\1')), Status::Done, 28, std::nullopt},
      {v2(0x21, 0x00, ""), Status::Done, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const ProxyHeader header = parse_proxy_header(c.input);
    EXPECT_EQ(header.status, c.status);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.source, c.source);
  }
}

// Every prefix of a whole header asks for more; none is taken for something else or for broken.
TEST(ProxyProtocol, ATruncatedHeaderAsksForMore) {
  for (const std::string& whole : {std::string("PROXY TCP4 203.0.113.9 10.0.0.1 51000 443\r\n"), kV2Ipv4, kV2Ipv6}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(parse_proxy_header(whole.substr(0, n)).status, Status::NeedMore);
    }
  }
}

TEST(ProxyProtocol, OtherProtocolsAreNotTakenForAHeader) {
  for (const std::string input : {"GET / HTTP/1.1\r\n", "PROPFIND / HTTP/1.1\r\n", "PRI * HTTP/2.0\r\n", "POST",
                                  "\x16\x03\x01\x02\x00", "\r\nGET"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_proxy_header(input).status, Status::NotProxy);
  }
}

TEST(ProxyProtocol, RefusesBrokenHeaders) {
  std::string too_long = v2(0x21, 0x11, std::string(12, '\1') + std::string(kMaxProxyHeader, '\0'));
  const std::string inputs[] = {
      "PROXY TCP4 203.0.113.9 10.0.0.1 51000\r\n",          // a field missing
      "PROXY TCP4 203.0.113.9 10.0.0.1 51000 443 7\r\n",    // one too many
      "PROXY TCP4 2001:db8::1 10.0.0.1 51000 443\r\n",      // the wrong family
      "PROXY TCP4 203.0.113.300 10.0.0.1 51000 443\r\n",    // not an address
      "PROXY TCP4 203.0.113.9 10.0.0.1 65536 443\r\n",      // not a port
      "PROXY TCP4 203.0.113.9 10.0.0.1 051000 443\r\n",     // a leading zero
      "PROXY TCP4 203.0.113.9  10.0.0.1 51000 443\r\n",     // two spaces
      "PROXY UDP4 203.0.113.9 10.0.0.1 51000 443\r\n",      // no such protocol
      "PROXY TCP4 203.0.113.9 10.0.0.1 51000 443\n",        // a bare line feed
      "PROXY " + std::string(120, 'A'),                      // no end within the longest line
      v2(0x11, 0x11, std::string(12, '\1')),                 // version 1 in binary
      v2(0x22, 0x11, std::string(12, '\1')),                 // no such command
      v2(0x21, 0x11, std::string(11, '\1')),                 // too short for two IPv4 addresses
      v2(0x21, 0x21, std::string(35, '\1')),                 // too short for two IPv6 addresses
      v2(0x21, 0x41, std::string(12, '\1')),                 // no such family
      too_long,
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_proxy_header(input).status, Status::Invalid);
  }
  // Too long is known from the length field alone, before the bytes arrive.
  EXPECT_EQ(parse_proxy_header(too_long.substr(0, 16)).status, Status::Invalid);
}

}  // namespace
}  // namespace tovu
