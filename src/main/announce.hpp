#pragma once

#include <string>
#include <utility>
#include <vector>

#include "args/settings.hpp"

namespace tovu {

// The host's unicast addresses (loopback included), IPv4 and IPv6, leaving out IPv6 addresses that
// are tentative, deprecated or failed duplicate detection. Throws std::system_error.
std::pair<std::vector<args::BindAddr>, std::vector<args::BindAddr>> interface_addrs();

// The addresses to print: unspecified bind addresses expand to the interface lists (queried only
// when needed), then the list is sorted.
std::vector<args::BindAddr> announce_addrs(const std::vector<args::BindAddr>& bind_addrs);

// "Listening on <url>" for one address, else "Listening on:\n  <url>\n...\n".
std::string listening_urls(const args::Settings& settings, const std::vector<args::BindAddr>& announce);

}  // namespace tovu
