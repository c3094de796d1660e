#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::server {

// A shell wildcard pattern matched against a whole name, case-sensitively:
//   ?  any one character        *  any run of characters, a leading "." included
//   ** only as a whole "/"-separated part   [set] [!set] with a-z ranges
// Characters are Unicode scalar values (UTF-8 decoded), so "?" matches one "é".
// Names hold no "/": a "**/" part matches no characters (so "**/x" matches x), and a final "**"
// acts as "*".
class Glob {
 public:
  // nullopt when the pattern does not compile (an unclosed "[", "**" inside a part, "***").
  static std::optional<Glob> compile(std::string_view pattern);

  bool matches(std::string_view name) const;

 private:
  enum class Kind : std::uint8_t { kLiteral, kAnyChar, kAnyRun, kSet };
  struct Range {
    char32_t low;
    char32_t high;
  };
  struct Token {
    Kind kind;
    bool negated = false;      // kSet: "[!...]"
    char32_t literal = 0;      // kLiteral
    std::uint32_t first = 0;   // kSet: its ranges are ranges_[first, last)
    std::uint32_t last = 0;
  };

  Glob() = default;
  bool token_matches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
  std::vector<Range> ranges_;  // the members of every set, a single character as low == high
};

}  // namespace tovu::server
