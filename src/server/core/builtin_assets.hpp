#pragma once

#include <span>
#include <string_view>

namespace tovu::server {

// A page file compiled into the binary from assets/.
struct BuiltinAsset {
  std::string_view name;
  std::string_view data;
};

std::span<const BuiltinAsset> builtin_assets();

}  // namespace tovu::server
