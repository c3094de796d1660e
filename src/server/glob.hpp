#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovu::server {

// A shell wildcard pattern matched against a whole name, case-sensitively:
//   ?  any one character        *  any run of characters, a leading "." included
//   ** only as a whole "/"-separated part   [set] [!set] with a-z ranges
// Characters are Unicode scalar values (UTF-8 decoded), so "?" matches one "é".
class Glob {
 public:
  // nullopt when the pattern does not compile (an unclosed "[", "**" inside a part, "***").
  static std::optional<Glob> compile(std::string_view pattern);

  bool matches(std::string_view name) const;

 private:
  explicit Glob(std::u32string pattern) : pattern_(std::move(pattern)) {}
  std::u32string pattern_;  // validated pattern, decoded
};

}  // namespace tovu::server
