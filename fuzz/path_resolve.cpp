// Request paths: percent-decoding, resolve_path under a path prefix, and safe_join / join_path.
// Input: the path prefix on the first line, the raw request path after it (no line feed: all of
// it is the path and the prefix is empty).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/paths/path_rules.hpp"
#include "util/utf8.hpp"

namespace {

using tovu::fuzz::printable;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoding written out plainly, to compare the optimised one against.
std::string reference_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3 && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_drive_name(std::string_view segment) {
  const char c = segment.empty() ? '\0' : segment[0];
  return segment.size() == 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && segment[1] == ':';
}

// A relative path as the request handlers may rely on it.
void check_relative(const std::string& path) {
  FUZZ_CHECK_MSG(tovu::is_valid_utf8(path), printable(path));
  if (path.empty()) return;
  FUZZ_CHECK_MSG(path.front() != '/' && path.back() != '/', printable(path));
  std::string_view rest = path;
  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    FUZZ_CHECK_MSG(!segment.empty() && segment != "." && segment != "..", printable(path));
    FUZZ_CHECK_MSG(!is_drive_name(segment), printable(path));
    if (first) FUZZ_CHECK_MSG(!is_drive_name(segment.substr(0, 2)), printable(path));
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

// |joined| must be |base| itself or lie below it, with no component that climbs out.
void check_below(const std::filesystem::path& joined, const std::filesystem::path& base, std::string_view input) {
  const std::string& text = joined.native();
  const std::string& base_text = base.native();
  FUZZ_CHECK_MSG(text.find('\0') == std::string::npos, printable(input));
  FUZZ_CHECK_MSG(text.starts_with(base_text), printable(input));
  if (text.size() == base_text.size()) return;
  const bool base_ends_in_slash = !base_text.empty() && base_text.back() == '/';
  FUZZ_CHECK_MSG(base_ends_in_slash || text[base_text.size()] == '/', printable(input));
  for (const auto& part : std::filesystem::path(text.substr(base_text.size() + (base_ends_in_slash ? 0 : 1)))) {
    FUZZ_CHECK_MSG(part != ".." && !part.has_root_directory(), printable(input));
  }
  const std::filesystem::path relative = joined.lexically_normal().lexically_relative(base);
  FUZZ_CHECK_MSG(!relative.empty() && *relative.begin() != "..", printable(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu::server;
  std::string_view input = tovu::fuzz::as_text(data, size);
  std::string_view prefix;
  if (input.find('\n') != std::string_view::npos) prefix = tovu::fuzz::take_line(input);
  // The settings keep the prefix without surrounding slashes.
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::string_view raw = input;

  // Decoding.
  for (const bool plus : {false, true}) {
    const std::string decoded = percent_decode(raw, plus);
    FUZZ_CHECK_MSG(decoded == reference_decode(raw, plus), printable(raw));
  }
  FUZZ_CHECK_MSG(percent_decode(percent_encode_path(raw)) == raw, printable(raw));
  for (const char c : percent_encode_path(raw)) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
    FUZZ_CHECK_MSG(unreserved, printable(raw));
  }

  // Resolution: the result is a clean relative path, stable under another round, and the prefix
  // only cuts off the leading segments.
  const std::optional<std::string> bare = resolve_path(raw, "");
  if (bare) {
    check_relative(*bare);
    const std::optional<std::string> again = resolve_path("/" + percent_encode_path(*bare), "");
    FUZZ_CHECK_MSG(again && *again == *bare, printable(raw));
  }
  const std::optional<std::string> under = resolve_path(raw, prefix);
  if (prefix.empty()) {
    FUZZ_CHECK(under == bare);
  } else {
    std::optional<std::string> expected;
    if (bare && *bare == prefix) {
      expected = "";
    } else if (bare && bare->size() > prefix.size() && bare->starts_with(prefix) && (*bare)[prefix.size()] == '/') {
      expected = bare->substr(prefix.size() + 1);
    }
    FUZZ_CHECK_MSG(under == expected, printable(raw) + " under " + printable(prefix));
  }

  // Joining: a resolved path always joins (unless a NUL would cut it short), exactly below the
  // root; any other text either joins below the base or is refused.
  const std::filesystem::path root = "/srv/files";
  if (bare) {
    const auto joined = join_path(root, *bare);
    if (bare->find('\0') != std::string::npos) {
      FUZZ_CHECK_MSG(!joined, printable(raw));
    } else {
      FUZZ_CHECK_MSG(joined, printable(raw));
      FUZZ_CHECK_MSG(joined->native() == (bare->empty() ? root.native() : root.native() + "/" + *bare),
                     printable(raw));
    }
  }
  if (const auto joined = safe_join(root, raw)) check_below(*joined, root, raw);
  if (const auto joined = safe_join("/", raw)) check_below(*joined, "/", raw);
  if (const auto joined = safe_join("", raw)) {
    for (const auto& part : *joined) FUZZ_CHECK_MSG(part != ".." && !part.has_root_directory(), printable(raw));
  }
  return 0;
}
