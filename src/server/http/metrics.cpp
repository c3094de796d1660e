/*
 * Keeps per-thread request and traffic counters and turns their sums into Prometheus text. Each
 * thread's Block is made on its first count and registered under a mutex; read_totals sums every
 * registered block under the same mutex, and render lays the sums out as metric families with
 * labels. request_slot maps a method and status to the counter index that render reads back with
 * the same formula.
 */
#include "server/http/metrics.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace tovu::server::metrics {

namespace {

// Blocks are never freed: threads are few and fixed (workers and the blocking pool), and the counts
// of a thread that ended still belong in the totals.
struct Registry {
  // Guards blocks against a thread registering while totals are read.
  std::mutex mutex;
  std::vector<Block*> blocks;
};

// A function-local static, so it is built on first use, before any block can be pushed into it.
Registry& registry() {
  static Registry r;
  return r;
}

Block* make_block() {
  // Never deleted: the registry keeps the pointer for as long as the process runs.
  auto* block = new Block;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.blocks.push_back(block);
  return block;
}

void append_number(std::string& out, std::int64_t value) {
  char text[24];
  // 24 chars hold the longest int64, "-9223372036854775808" (20 chars), plus the terminator.
  const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  out.append(text, static_cast<std::size_t>(n));
}

// Writes the HELP and TYPE lines that head the samples of one metric name.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  append_number(out, value);
  out += '\n';
}

}  // namespace

Block& this_thread_block() {
  // Initialised once per thread on its first call; the block outlives the thread because the
  // registry still points to it.
  thread_local Block* block = make_block();
  return *block;
}

Slot request_slot(std::string_view method, unsigned status) {
  unsigned m = 0;
  while (m < std::size(kMethods) && kMethods[m] != method) ++m;
  unsigned status_class = status / 100;
  // Status classes are clamped to 1..5: 99 counts as 1xx, 600 as 5xx. Example: GET (m 0) answered
  // 404 lands at kRequestsBase + 3; HEAD (m 1) answered 200 at kRequestsBase + 5 + 1.
  status_class = status_class < 1 ? 1 : status_class > 5 ? 5 : status_class;
  return static_cast<Slot>(kRequestsBase + m * kStatusClasses + (status_class - 1));
}

Totals read_totals() {
  Totals totals;
  Registry& r = registry();
  // Relaxed loads under the registry lock: a total may miss an add in flight on another thread,
  // never a whole block.
  std::lock_guard lock(r.mutex);
  for (const Block* block : r.blocks) {
    // If a gauge rises on one thread and falls on another, the two blocks hold +1 and -1; only the
    // sum means anything.
    for (unsigned i = 0; i < kSlots; ++i) totals.values[i] += block->values[i].load(std::memory_order_relaxed);
  }
  return totals;
}

double process_start_time() {
  // Set on the first call only; every later call returns that first reading of the clock.
  static const double start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return start;
}

std::string render(const Totals& totals, double start_time_seconds) {
  const auto& v = totals.values;
  std::string out;
  // Sized up front so the roughly hundred sample lines do not reallocate the string repeatedly.
  out.reserve(8192);

  family(out, "tovu_requests_total", "counter", "Requests answered, by method and status class.");
  for (unsigned m = 0; m < kMethodCount; ++m) {
    // The extra index past the named methods is reported as "other".
    const std::string_view method = m < std::size(kMethods) ? kMethods[m] : "other";
    for (unsigned c = 0; c < kStatusClasses; ++c) {
      std::string labels = "method=\"";
      labels += method;
      labels += "\",status=\"";
      // c from 0 to 4 gives the labels "1xx" to "5xx"; the index formula below is the one
      // request_slot uses.
      labels += static_cast<char>('1' + c);
      labels += "xx\"";
      sample(out, "tovu_requests_total", labels, v[kRequestsBase + m * kStatusClasses + c]);
    }
  }
  family(out, "tovu_sent_bytes_total", "counter",
         "Bytes sent to clients on the wire (TLS records included), counted as each connection closes.");
  sample(out, "tovu_sent_bytes_total", "", v[kSentBytes]);
  family(out, "tovu_received_bytes_total", "counter",
         "Bytes received from clients on the wire (TLS records included), counted as each connection closes.");
  sample(out, "tovu_received_bytes_total", "", v[kReceivedBytes]);

  family(out, "tovu_open_connections", "gauge", "Connections open now, by protocol and transport.");
  sample(out, "tovu_open_connections", "protocol=\"http1\",tls=\"false\"", v[kOpenHttp1]);
  sample(out, "tovu_open_connections", "protocol=\"http2\",tls=\"false\"", v[kOpenHttp2]);
  sample(out, "tovu_open_connections", "protocol=\"http1\",tls=\"true\"", v[kOpenHttp1Tls]);
  sample(out, "tovu_open_connections", "protocol=\"http2\",tls=\"true\"", v[kOpenHttp2Tls]);
  family(out, "tovu_uploads_in_progress", "gauge", "Uploads (PUT and PATCH) being received now.");
  sample(out, "tovu_uploads_in_progress", "", v[kUploadsInProgress]);

  family(out, "tovu_kept_file_lookups_total", "counter",
         "Downloads looked up among the files kept open, by whether one was kept.");
  sample(out, "tovu_kept_file_lookups_total", "result=\"hit\"", v[kKeptFileHits]);
  sample(out, "tovu_kept_file_lookups_total", "result=\"miss\"", v[kKeptFileMisses]);
  family(out, "tovu_listing_lookups_total", "counter", "Folder listings looked up among those kept, by whether one was kept.");
  sample(out, "tovu_listing_lookups_total", "result=\"hit\"", v[kListingHits]);
  sample(out, "tovu_listing_lookups_total", "result=\"miss\"", v[kListingMisses]);

  family(out, "tovu_tls_handshakes_total", "counter", "TLS handshakes that completed.");
  sample(out, "tovu_tls_handshakes_total", "", v[kTlsHandshakes]);
  family(out, "tovu_tls_handshake_failures_total", "counter", "TLS handshakes that failed or ran out of time.");
  sample(out, "tovu_tls_handshake_failures_total", "", v[kTlsHandshakeFailures]);

  family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  char start[32];
  // Three decimals keep the start time to the millisecond.
  const int n = std::snprintf(start, sizeof start, "%.3f", start_time_seconds);
  out += "process_start_time_seconds ";
  out.append(start, static_cast<std::size_t>(n));
  out += '\n';
  return out;
}

}  // namespace tovu::server::metrics
