// What WebDAV and the query string read from a request: Depth, Overwrite, Destination (then
// resolved like any request path), and the query parameters.
// Input lines: the Depth value, the Overwrite value, the Destination value, the query string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/http/query.hpp"
#include "server/paths/path_rules.hpp"
#include "server/writing/webdav.hpp"

namespace {

using namespace tovu::server;
using tovu::fuzz::printable;

// Depth: an optional sign, then decimal digits whose value is 0 or 1; "-1" is not a depth.
std::optional<int> expected_depth(std::string_view value) {
  for (const unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  const bool negative = value.starts_with('-');
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  int seen = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (c != '0') {
      if (c != '1' || seen > 0) return std::nullopt;
      ++seen;
    } else if (seen > 0) {
      return std::nullopt;  // a zero after the one: ten or more
    }
  }
  if (seen == 0) return 0;
  return negative ? std::nullopt : std::optional<int>(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines = tovu::fuzz::split_lines(tovu::fuzz::as_text(data, size));
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string depth(line(0));
  const std::string overwrite(line(1));
  const std::string_view destination = line(2);
  const std::string_view query = line(3);

  FUZZ_CHECK(parse_depth({}) == 1);
  FUZZ_CHECK_MSG(parse_depth({{"depth", depth}}) == expected_depth(depth), printable(depth));
  FUZZ_CHECK(overwrite_allowed({}));
  FUZZ_CHECK(overwrite_allowed({{"overwrite", overwrite}}) == (overwrite != "F"));

  // The destination's path is the request-target path of the value: it starts with "/", and
  // carries no query, fragment, space or control character.
  if (const std::optional<std::string> path = destination_path(destination)) {
    FUZZ_CHECK_MSG(path->starts_with('/'), printable(destination));
    for (const unsigned char c : *path) {
      FUZZ_CHECK_MSG(c > 0x20 && c < 0x7F && c != '?' && c != '#', printable(destination));
    }
    FUZZ_CHECK_MSG(destination.find(*path) != std::string_view::npos || *path == "/", printable(destination));
    if (destination.starts_with('/')) FUZZ_CHECK(*path == destination.substr(0, destination.find('?')));
    if (const auto relative = resolve_path(*path, "")) {
      const auto joined = join_path("/srv/files", *relative);
      if (joined) FUZZ_CHECK(joined->native().starts_with("/srv/files"));
    }
  }

  // Query parameters: the last value of each key counts; flags are keys with empty values.
  const QueryParams params(query);
  std::vector<std::pair<std::string, std::string>> pieces;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    pieces.emplace_back(percent_decode(piece.substr(0, eq), true),
                        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& [key, value] = pieces[i];
    std::size_t last = i;
    for (std::size_t j = i + 1; j < pieces.size(); ++j) {
      if (pieces[j].first == key) last = j;
    }
    const std::string* got = params.get(key);
    FUZZ_CHECK_MSG(got && *got == pieces[last].second, printable(query));
    FUZZ_CHECK(params.has_flag(key) == pieces[last].second.empty());
  }
  if (pieces.empty()) FUZZ_CHECK(!params.has("") && !params.has("zip"));
  return 0;
}
