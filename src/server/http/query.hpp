#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::server {

// The query string read as application/x-www-form-urlencoded: pieces split at "&", each at its
// first "=", keys and values percent-decoded with "+" as a space. Empty pieces are skipped and the
// last value of a repeated key wins.
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::string_view query);

  const std::string* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // Flags count only when present with an empty value: "zip" and "zip=" do, "zip=1" does not. A
  // flag the server implied counts too.
  bool has_flag(std::string_view key) const { return has_sent_flag(key) || (!implied_.empty() && key == implied_); }
  // Only a flag the client itself sent.
  bool has_sent_flag(std::string_view key) const {
    const std::string* v = get(key);
    return v && v->empty();
  }
  // A flag set on the client's behalf: it answers has_flag() like a sent one, costs no allocation,
  // and leaves get() alone. |key| must outlive this object (a literal).
  void imply_flag(std::string_view key) { implied_ = key; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::string_view implied_;
};

}  // namespace tovu::server
