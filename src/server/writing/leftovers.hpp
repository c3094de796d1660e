#pragma once

// Work files left by uploads and copies that never finished because the process died (a crash, a
// kill, a power cut): nothing else ever removes them. A sweep beneath the served root removes
// those nobody has written for long; one that is still being written is never touched, whether
// this process or another one sharing the storage writes it, because a live transfer writes its
// work file again well within the stall timeout or is cut.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// How long a work file must lie untouched before it counts as abandoned: many times the stall
// timeout (|stall_seconds|), and never less than an hour, which also absorbs clocks that differ
// between hosts sharing the storage and a transfer slow enough to fill its buffer only rarely.
std::chrono::seconds leftover_age(std::uint32_t stall_seconds);

// Whether the regular file |name|, last written at |mtime|, is an abandoned work file at |now|.
// A time in the future (another host's clock ahead of ours) is never old.
bool is_abandoned_work_file(std::string_view name, const struct timespec& mtime, const struct timespec& now,
                            std::chrono::seconds age);

// Removes the abandoned work files in the folder |root_fd| and every folder beneath it, never
// following a link and never leaving the root's tree through one; entries that cannot be read are
// passed over. Stops early once |running| turns false. Returns how many files went. Blocking.
std::size_t sweep_leftovers(int root_fd, const struct timespec& now, std::chrono::seconds age,
                            const std::atomic<bool>& running);

// How often the sweep runs again after the first one.
inline constexpr std::chrono::minutes kLeftoverSweepInterval{5};

// Sweeps |root| on |pool| now and then every kLeftoverSweepInterval while |running| holds.
void start_leftover_sweeps(boost::asio::thread_pool& pool, std::filesystem::path root, std::chrono::seconds age,
                           std::shared_ptr<std::atomic<bool>> running);

}  // namespace tovu::server
