// What a download reads from request headers: HTTP dates, the conditional headers (If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since), If-Range, and the file name that goes
// into Content-Disposition.
// Input: one header per line as "name: value"; the first line's value (or the whole line when it
// has no colon) is also read as a date and as a file name.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/downloads/download.hpp"

namespace {

using tovu::fuzz::printable;
using namespace tovu::server;

constexpr std::int64_t kLastHttpDate = 253402300799;  // 9999-12-31T23:59:59Z

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void check_date(std::string_view text) {
  const auto seconds = parse_http_date(text);
  if (!seconds) return;
  FUZZ_CHECK_MSG(*seconds >= 0 && *seconds <= kLastHttpDate, printable(text));
  const std::string formatted = format_http_date(*seconds);
  FUZZ_CHECK_MSG(formatted.size() == 29, printable(text));
  FUZZ_CHECK_MSG(parse_http_date(formatted) == seconds, printable(text) + " -> " + formatted);
  // The preferred form has exactly one spelling of each time.
  const std::string_view trimmed = trim(text);
  if (trimmed.size() == 29 && trimmed.ends_with(" GMT") && trimmed[3] == ',') {
    FUZZ_CHECK_MSG(formatted == trimmed, printable(text) + " -> " + formatted);
  }
}

bool is_date_header(std::string_view name) {
  return name == "if-modified-since" || name == "if-unmodified-since";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovu::fuzz::as_text(data, size);
  Headers headers;
  for (const std::string_view line : tovu::fuzz::split_lines(input)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.emplace_back("", std::string(line));
      continue;
    }
    std::string name(line.substr(0, colon));
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  }
  if (headers.empty()) return 0;

  for (const auto& [name, value] : headers) check_date(value);

  // Content-Disposition takes any file name and must still be a valid header value.
  const std::string& name_text = headers.front().second;
  for (const bool inline_disposition : {false, true}) {
    const std::string value = disposition_value(inline_disposition, name_text);
    FUZZ_CHECK(value.starts_with(inline_disposition ? "inline; filename=\"" : "attachment; filename=\""));
    for (const unsigned char c : value) FUZZ_CHECK_MSG(c == '\t' || (c >= 0x20 && c != 0x7F), printable(name_text));
  }

  // A file with a time and one without: date conditions can only matter for the first.
  const Validators dated = make_validators({784111777, 0}, 1234);
  Validators undated = dated;
  undated.last_modified.reset();
  const Precondition with_time = evaluate_preconditions(dated, headers);
  const Precondition without_time = evaluate_preconditions(undated, headers);
  Headers no_dates;
  for (const auto& field : headers) {
    if (!is_date_header(field.first)) no_dates.push_back(field);
  }
  FUZZ_CHECK(without_time == evaluate_preconditions(undated, no_dates));

  bool conditional = false;
  for (const auto& [name, value] : headers) {
    conditional = conditional || is_date_header(name) || name == "if-match" || name == "if-none-match";
  }
  if (!conditional) FUZZ_CHECK(with_time == Precondition::Pass && without_time == Precondition::Pass);

  // The range to honour is the request's own Range value, or none.
  for (const Validators* v : {&dated, static_cast<const Validators*>(&undated)}) {
    const std::string* range = applicable_range(*v, headers);
    if (range == nullptr) continue;
    FUZZ_CHECK(range == find_header(headers, "range"));
    FUZZ_CHECK(range->starts_with("bytes="));
  }
  return 0;
}
