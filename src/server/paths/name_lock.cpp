/*
 * Hashes each name onto one of a fixed pool of mutexes; a NameLock holds that mutex from
 * construction until it is destroyed.
 */
#include "server/paths/name_lock.hpp"

#include <array>
#include <cstddef>
#include <functional>

namespace tovu::server {

namespace {

constexpr std::size_t kLocks = 256;

std::mutex& lock_of(std::string_view name) {
  static std::array<std::mutex, kLocks> locks;
  // Equal names always land on the same mutex; different names may share one too.
  return locks[std::hash<std::string_view>{}(name) % kLocks];
}

}  // namespace

NameLock::NameLock(std::string_view name) : held_(lock_of(name)) {}

}  // namespace tovu::server
