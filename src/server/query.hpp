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
  // Flags count only when present with an empty value: "zip" and "zip=" do, "zip=1" does not.
  bool has_flag(std::string_view key) const {
    const std::string* v = get(key);
    return v && v->empty();
  }
  void add(std::string key, std::string value) { params_.emplace_back(std::move(key), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace tovu::server
