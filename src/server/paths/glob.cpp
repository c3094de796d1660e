#include "server/paths/glob.hpp"

#include "util/utf8_decode.hpp"

namespace tovu::server {

std::optional<Glob> Glob::compile(std::string_view pattern) {
  // Decode once up front: the checks below look both ways around "*" and "[".
  std::u32string chars;
  chars.reserve(pattern.size());
  for (std::size_t pos = 0; pos < pattern.size();) {
    const Utf8Char c = decode_utf8_at(pattern, pos);
    chars.push_back(c.value);
    pos += c.length;
  }

  Glob glob;
  const std::size_t size = chars.size();
  std::size_t i = 0;
  while (i < size) {
    const char32_t c = chars[i];
    if (c == U'*') {
      std::size_t run = 1;
      while (i + run < size && chars[i + run] == U'*') ++run;
      if (run > 2) return std::nullopt;
      if (run == 2) {
        const bool starts_part = i == 0 || chars[i - 1] == U'/';
        const bool ends_part = i + 2 == size || chars[i + 2] == U'/';
        if (!starts_part || !ends_part) return std::nullopt;
      }
      if (run == 2 && i + 2 < size) {
        // "**/" stands for any number of leading parts, and a name has none: it matches nothing
        // there, so "**/x" matches the name x.
        i += 3;
        continue;
      }
      // Any other "**" ends the pattern, where it takes the rest of the name just as "*" does.
      glob.tokens_.push_back({Kind::kAnyRun});
      i += run;
    } else if (c == U'?') {
      glob.tokens_.push_back({Kind::kAnyChar});
      ++i;
    } else if (c == U'[') {
      std::size_t j = i + 1;
      const bool negated = j < size && chars[j] == U'!';
      if (negated) ++j;
      const auto first = static_cast<std::uint32_t>(glob.ranges_.size());
      bool closed = false;
      // A "]" right after "[" or "[!" is a member, so "[]]" matches "]".
      for (bool at_start = true; j < size; at_start = false) {
        const char32_t member = chars[j];
        if (member == U']' && !at_start) {
          closed = true;
          ++j;
          break;
        }
        if (j + 2 < size && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          glob.ranges_.push_back({member, chars[j + 2]});
          j += 3;
        } else {
          glob.ranges_.push_back({member, member});
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      glob.tokens_.push_back({Kind::kSet, negated, 0, first,
                              static_cast<std::uint32_t>(glob.ranges_.size())});
      i = j;
    } else {
      glob.tokens_.push_back({Kind::kLiteral, false, c});
      ++i;
    }
  }
  return glob;
}

bool Glob::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::kLiteral:
      return c == token.literal;
    case Kind::kAnyChar:
      return true;
    case Kind::kSet: {
      bool found = false;
      for (std::uint32_t r = token.first; r < token.last && !found; ++r) {
        found = ranges_[r].low <= c && c <= ranges_[r].high;
      }
      return found != token.negated;
    }
    case Kind::kAnyRun:
      break;
  }
  return false;
}

bool Glob::matches(std::string_view name) const {
  // Greedy scan that backtracks only to the latest "*": an earlier "*" never needs to take more,
  // since the later one can absorb it. Worst case is length(name) * length(pattern) steps.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t count = tokens_.size();
  std::size_t t = 0;
  std::size_t n = 0;
  std::size_t star_t = kNone;  // token after the latest "*"
  std::size_t star_n = 0;      // where that "*" currently ends in |name|
  while (n < name.size()) {
    if (t < count) {
      const Token& token = tokens_[t];
      if (token.kind == Kind::kAnyRun) {
        star_t = ++t;
        star_n = n;
        if (star_t == count) return true;  // a trailing "*" takes the rest
        continue;
      }
      const Utf8Char c = decode_utf8_at(name, n);
      if (token_matches(token, c.value)) {
        ++t;
        n += c.length;
        continue;
      }
    }
    if (star_t == kNone) return false;
    star_n += decode_utf8_at(name, star_n).length;
    n = star_n;
    t = star_t;
  }
  while (t < count && tokens_[t].kind == Kind::kAnyRun) ++t;
  return t == count;
}

}  // namespace tovu::server
