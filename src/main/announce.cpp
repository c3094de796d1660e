/*
 * Works out the addresses the server announces at start-up and formats them as URLs.
 * announce_addrs replaces each unspecified bind address with the host's addresses of the same
 * family. interface_addrs reads those through getifaddrs and drops IPv6 addresses that
 * unsettled_ipv6 finds flagged in the kernel's /proc table. listening_urls then turns the final
 * list into one line or an indented list.
 */
#include "main/announce.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "util/startup_error.hpp"

namespace tovu {

namespace {

// IPv6 addresses the kernel has not settled on, as flagged in its address table.
std::set<std::array<std::uint8_t, 16>> unsettled_ipv6() {
  constexpr unsigned kDadFailed = 0x08, kDeprecated = 0x20, kTentative = 0x40;
  std::set<std::array<std::uint8_t, 16>> out;
  std::ifstream table("/proc/net/if_inet6");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flags;
    // Skips lines with fewer than five fields, and an address that is not 32 hex digits (the first
    // field is the address written without colons).
    if (!(fields >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) continue;
    unsigned f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    if (!(f & (kDadFailed | kDeprecated | kTentative))) continue;
    std::array<std::uint8_t, 16> bytes{};
    // Each pair of hex digits is one byte in address order, the same layout as the sin6_addr bytes
    // it is matched against.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    out.insert(bytes);
  }
  return out;
}

}  // namespace

std::pair<std::vector<args::BindAddr>, std::vector<args::BindAddr>> interface_addrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category());
  auto skip = unsettled_ipv6();
  std::vector<args::BindAddr> v4, v6;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Entries without an address are skipped; families other than IPv4 and IPv6 fall through both
    // branches.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      args::BindAddr a;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      v4.push_back(a);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      args::BindAddr a;
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      // IPv4 addresses are all kept; only IPv6 ones are checked against the flagged set.
      if (!skip.contains(a.bytes)) v6.push_back(a);
    }
  }
  ::freeifaddrs(list);
  return {std::move(v4), std::move(v6)};
}

std::vector<args::BindAddr> announce_addrs(const std::vector<args::BindAddr>& bind_addrs) {
  bool any_unspecified = std::any_of(bind_addrs.begin(), bind_addrs.end(), [](auto& a) { return a.is_unspecified(); });
  std::pair<std::vector<args::BindAddr>, std::vector<args::BindAddr>> interfaces;
  // The interface table is read only when some bind address needs it, and its failure becomes a
  // StartupError with the system message as cause.
  if (any_unspecified) {
    try {
      interfaces = interface_addrs();
    } catch (const std::system_error& e) {
      throw StartupError("Failed to get local interface addresses", {e.code().message()});
    }
  }
  std::vector<args::BindAddr> out;
  for (const auto& a : bind_addrs) {
    if (a.is_unspecified()) {
      const auto& list = a.v6 ? interfaces.second : interfaces.first;
      out.insert(out.end(), list.begin(), list.end());
    } else {
      out.push_back(a);
    }
  }
  // Duplicates are kept, as a repeated bind address or an overlap with an expanded list.
  if (out.size() >= 2) std::sort(out.begin(), out.end());
  return out;
}

std::string listening_urls(const args::Settings& settings, const std::vector<args::BindAddr>& announce) {
  const char* scheme = settings.tls_cert ? "https" : "http";
  std::vector<std::string> urls;
  for (const auto& a : announce) {
    // Brackets keep the port's colon apart from the colons of an IPv6 address.
    std::string host = a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    urls.push_back(std::string(scheme) + "://" + host + ":" + std::to_string(settings.port) + settings.uri_prefix);
  }
  // One URL gives a single line without a line feed; an empty list gives "Listening on:\n\n".
  if (urls.size() == 1) return "Listening on " + urls.front();
  std::string text = "Listening on:\n";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    text += "  " + urls[i];
    if (i + 1 < urls.size()) text += '\n';
  }
  text += '\n';
  return text;
}

}  // namespace tovu
