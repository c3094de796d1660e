#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace tovu::server::metrics {

// What the server counts. Each thread adds to a block of its own, so counting takes no lock and
// writes no cache line another thread writes; reading sums every thread's block.
enum Slot : unsigned {
  kSentBytes,
  kReceivedBytes,
  kKeptFileHits,
  kKeptFileMisses,
  kListingHits,
  kListingMisses,
  kTlsHandshakes,
  kTlsHandshakeFailures,
  kUploadsInProgress,    // gauge
  kOpenHttp1,            // gauges, one per protocol and transport
  kOpenHttp2,
  kOpenHttp1Tls,
  kOpenHttp2Tls,
  kRequestsBase,         // then kMethodCount x kStatusClasses counters
};

// Methods counted by name; every other one is "other".
inline constexpr std::string_view kMethods[] = {"GET",  "HEAD",     "PUT",       "PATCH", "POST", "DELETE",
                                                "OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE",
                                                "LOCK", "UNLOCK",   "CHECKAUTH", "LOGOUT"};
inline constexpr unsigned kMethodCount = std::size(kMethods) + 1;  // + other
inline constexpr unsigned kStatusClasses = 5;                      // 1xx to 5xx
inline constexpr unsigned kSlots = kRequestsBase + kMethodCount * kStatusClasses;

// One thread's counters, on cache lines of their own. Only the owning thread writes them, so a
// plain load and store (no locked instruction) adds; readers load them as they are.
struct alignas(64) Block {
  std::atomic<std::int64_t> values[kSlots] = {};
};

// The calling thread's block, made and registered on its first use.
Block& this_thread_block();

inline void add(Slot slot, std::int64_t n = 1) {
  auto& value = this_thread_block().values[slot];
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The slot of a request of |method| answered with |status|.
Slot request_slot(std::string_view method, unsigned status);

inline void count_request(std::string_view method, unsigned status) { add(request_slot(method, status)); }

// Adds one to a gauge for as long as it lives.
class InProgress {
 public:
  explicit InProgress(Slot slot) : slot_(slot) { add(slot_); }
  ~InProgress() { add(slot_, -1); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  Slot slot_;
};

// Every slot summed over all threads.
struct Totals {
  std::int64_t values[kSlots] = {};
};
Totals read_totals();

// The Prometheus text exposition of |totals|, with |start_time_seconds| as the process start time.
std::string render(const Totals& totals, double start_time_seconds);

// Remembers the process start time once; the first call wins.
double process_start_time();

}  // namespace tovu::server::metrics
