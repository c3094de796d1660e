// Name matching: hidden-name patterns (Glob, HiddenPatterns) and the search query's
// case-insensitive match. Input: a pattern on the first line, entry names on the lines after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/listings/search.hpp"
#include "server/paths/glob.hpp"
#include "server/paths/path_rules.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace {

using tovu::fuzz::printable;
using tovu::server::Glob;

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx), so the two
// bytes C3 A9 count as one. A pattern of that many '?' must then match the name, which holds only
// if '?' stands for a whole character and not a single byte.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Lowers only the name's bytes, because the query passed in has already been through
// to_lower_unicode. An empty query matches at i == 0, as name_matches must also do.
bool ascii_icontains(std::string_view name, std::string_view query) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + query.size() <= name.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < query.size() && all; ++k) all = lower(name[i + k]) == query[k];
    if (all) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tovu::fuzz::as_text(data, size);
  const std::string_view pattern = tovu::fuzz::take_line(input);
  std::vector<std::string_view> names = tovu::fuzz::split_lines(input);
  // The pattern is also tested as a name, so a pattern without wildcards always meets the one name
  // it must match.
  names.push_back(pattern);

  const std::optional<Glob> glob = Glob::compile(pattern);
  // Without '*', '?' or '[' nothing can make a pattern malformed, so compile must succeed.
  const bool special = pattern.find_first_of("*?[") != std::string_view::npos;
  if (!special) FUZZ_CHECK_MSG(glob, printable(pattern));
  // The prefixed and suffixed variants are built only when the pattern does not already begin or
  // end with '*'.
  const std::optional<Glob> any_prefix = pattern.starts_with('*') ? std::nullopt : Glob::compile("*" + std::string(pattern));
  const std::optional<Glob> any_suffix = pattern.ends_with('*') ? std::nullopt : Glob::compile(std::string(pattern) + "*");
  if (glob && !pattern.starts_with('*')) FUZZ_CHECK_MSG(any_prefix, printable(pattern));

  const tovu::server::HiddenPatterns hidden({std::string(pattern)});
  for (const std::string_view name : names) {
    const bool valid = tovu::is_valid_utf8(name);
    const bool match = glob && glob->matches(name);
    // Patterns without wildcards name exactly one entry.
    if (!special && valid) FUZZ_CHECK_MSG(match == (name == pattern), printable(pattern) + " / " + printable(name));
    // A match stays a match with anything before or after it, under a leading or trailing "*".
    if (match && valid) {
      if (any_prefix) FUZZ_CHECK_MSG(any_prefix->matches("x" + std::string(name)), printable(pattern));
      // The appended bytes are at or above 0x80, so the trailing '*' has to cover multibyte text
      // as well as ASCII.
      if (any_suffix) FUZZ_CHECK_MSG(any_suffix->matches(std::string(name) + "\xC3\xA9"), printable(pattern));
    }
    if (valid) {
      FUZZ_CHECK(Glob::compile(std::string(count_chars(name), '?'))->matches(name));
      FUZZ_CHECK(Glob::compile("*")->matches(name));
    }
    // A HiddenPatterns holding only this pattern must agree with the Glob for every name,
    // including names that are not valid UTF-8.
    FUZZ_CHECK(hidden.is_hidden(name, false) == match);

    // Search: the lower-cased name contains the lower-cased query.
    FUZZ_CHECK(tovu::server::name_matches(name, ""));
    if (valid) FUZZ_CHECK_MSG(tovu::server::name_matches(name, tovu::to_lower_unicode(name)), printable(name));
    const std::string query = tovu::to_lower_unicode(pattern);
    // Only ASCII names are compared, because ascii_icontains lowers nothing outside A–Z.
    if (is_ascii(name)) FUZZ_CHECK(tovu::server::name_matches(name, query) == ascii_icontains(name, query));
  }
  return 0;
}
