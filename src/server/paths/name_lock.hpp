#pragma once

// A write that judges what is at a name and then replaces it is two calls; another request of
// this server judging the same old file between them would replace it too, and one of the two
// clients would lose its answered write. Both calls are therefore made holding the lock of that
// name, as are this server's other renames onto names. Held for a few system calls only, and
// never across a wait for a client.
//
// Names share a fixed set of locks by their hash: a name in another folder may wait a moment for
// the same lock, but memory stays bounded whatever the requests name. Other programs writing into
// the tree do not take these locks; against them the two calls stay two.

#include <mutex>
#include <string_view>

namespace tovu::server {

class NameLock {
 public:
  explicit NameLock(std::string_view name);
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  std::lock_guard<std::mutex> held_;
};

}  // namespace tovu::server
