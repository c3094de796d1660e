#pragma once

#include <chrono>
#include <optional>
#include <system_error>

namespace tovu::server {

// A file on a shared network file system that another machine replaced or removed leaves this
// machine holding a handle to what is gone (ESTALE, "Stale file handle"). Looking the path up again
// finds the file as it is now, so such a failure is worth another try from the path, and not a 500.
bool is_stale_handle(const std::error_code& error);

// How long to wait before trying again a request whose |failed| attempts so far all met a stale
// handle; none once the tries are used up. A few tries within a few milliseconds: long enough for
// the file system to drop what it cached about the old file, short enough not to hold the client.
std::optional<std::chrono::microseconds> stale_retry_pause(unsigned failed);

}  // namespace tovu::server
