#include "server/downloads/download.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/thread_pool.hpp>

#include "server/downloads/content_type.hpp"
#include "server/downloads/file_cache.hpp"
#include "server/paths/path_rules.hpp"
#include "util/ascii.hpp"
#include "util/blocking.hpp"
#include "util/civil_date.hpp"
#include "util/clock.hpp"
#include "util/quick_fs.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

constexpr std::int64_t kLastHttpDate = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

std::string number_text(std::uint64_t n) {
  std::string s;
  append_number(s, n);
  return s;
}

// Reads exactly |width| digits at |pos|.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  unsigned n = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return n;
}

std::optional<unsigned> month_index(std::string_view name) {
  for (unsigned i = 0; i < 12; ++i) {
    if (kMonths[i] == name) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS" at |pos|.
bool parse_clock(std::string_view s, std::size_t pos, unsigned& h, unsigned& m, unsigned& sec) {
  auto hh = digits(s, pos, 2), mm = digits(s, pos + 3, 2), ss = digits(s, pos + 6, 2);
  if (!hh || !mm || !ss || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  h = *hh, m = *mm, sec = *ss;
  return true;
}

std::optional<std::int64_t> to_seconds(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned m,
                                       unsigned s, int weekday) {
  if (year < 1970 || year > 9999 || day < 1 || day > days_in_month(year, month) || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, month, day);
  if ((days + 4) % 7 != weekday) return std::nullopt;
  return days * 86400 + h * 3600 + m * 60 + s;
}

int weekday_index(std::string_view name, const std::string_view (&names)[7]) {
  for (int i = 0; i < 7; ++i) {
    if (names[i] == name) return i;
  }
  return -1;
}

// Visible ASCII, space and tab only; other conditional values are ignored.
bool is_visible_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

std::optional<EntityTag> parse_entity_tag(std::string_view s) {
  EntityTag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    if (c == '"' || c < 0x21 || c == 0x7F) return std::nullopt;
  }
  tag.opaque = s;
  return tag;
}

// Calls |fn| with each comma-separated entity tag of |list|; stops when it returns true.
template <class Fn>
bool any_entity_tag(std::string_view list, Fn fn) {
  while (true) {
    const auto comma = list.find(',');
    if (auto tag = parse_entity_tag(trim_blanks(list.substr(0, comma))); tag && fn(*tag)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

const std::string* visible_header(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  return value && is_visible_text(*value) ? value : nullptr;
}

std::optional<std::int64_t> date_header(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  return value ? parse_http_date(*value) : std::nullopt;
}

// Last-Modified text; files in a tree tend to share times, so each thread keeps its last one.
const std::string& http_date_cached(std::int64_t seconds) {
  thread_local std::int64_t cached = -1;
  thread_local std::string text;
  if (seconds != cached) {
    text = format_http_date(seconds);
    cached = seconds;
  }
  return text;
}

OpenFile open_file(const std::filesystem::path& path) {
  OpenFile f;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open `" + path.string() + "`");
  f.handle = std::make_shared<FileHandle>(fd);
  if (::fstat(fd, &f.st) != 0) {
    throw std::system_error(errno, std::generic_category(), "Failed to read metadata of `" + path.string() + "`");
  }
  return f;
}

// Reads up to |length| bytes at |offset|; fewer only at the end of the file.
std::size_t read_at(int fd, char* out, std::size_t length, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Failed to read `" + path.string() + "`");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  std::string s = "bytes ";
  append_number(s, r.start);
  s += '-';
  append_number(s, r.end);
  s += '/';
  append_number(s, size);
  return s;
}

std::string part_head(std::string_view boundary, std::string_view part_type, const ByteRange& r, std::uint64_t size) {
  std::string s;
  s.reserve(80 + boundary.size() + part_type.size());
  s.append("--").append(boundary).append("\r\nContent-Type: ").append(part_type).append("\r\nContent-Range: ");
  s.append(content_range(r, size)).append("\r\n\r\n");
  return s;
}

std::string closing_line(std::string_view boundary) { return "--" + std::string(boundary) + "--\r\n"; }

// The multipart/byteranges body: each part's head, its bytes straight from the file into the
// caller's buffer, CR LF; then the closing line.
class MultipartBody final : public BodyStream {
 public:
  MultipartBody(std::shared_ptr<FileHandle> file, const std::vector<ByteRange>& ranges, std::string_view boundary,
                std::string_view part_type, std::uint64_t size)
      : file_(std::move(file)), closing_(closing_line(boundary)) {
    parts_.reserve(ranges.size());
    for (const auto& r : ranges) parts_.push_back({part_head(boundary, part_type, r, size), r.start, r.end - r.start + 1});
    total_ = multipart_length(ranges, boundary, part_type, size);
  }

  std::optional<std::uint64_t> size() const override { return total_; }

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    std::size_t filled = 0;
    while (filled < out.size() && !done_) filled += fill(out.subspan(filled));
    co_return filled;
  }

 private:
  struct Part {
    std::string head;
    std::uint64_t start;
    std::uint64_t length;
  };
  enum class Phase { Head, Data, Tail, Closing };

  // Copies the text at |pos_| of |text| into |out|; moves on when it is all out.
  std::size_t copy_text(std::string_view text, std::span<char> out, Phase next) {
    const std::size_t n = std::min(out.size(), text.size() - pos_);
    std::copy_n(text.data() + pos_, n, out.data());
    pos_ += n;
    if (pos_ == text.size()) {
      pos_ = 0;
      phase_ = next;
    }
    return n;
  }

  std::size_t fill(std::span<char> out) {
    if (phase_ == Phase::Closing) {
      const std::size_t n = copy_text(closing_, out, Phase::Closing);
      if (pos_ == 0) done_ = true;
      return n;
    }
    Part& part = parts_[index_];
    if (phase_ == Phase::Head) return copy_text(part.head, out, Phase::Data);
    if (phase_ == Phase::Tail) {
      const bool last = index_ + 1 == parts_.size();
      const std::size_t n = copy_text("\r\n", out, last ? Phase::Closing : Phase::Head);
      if (pos_ == 0 && !last) ++index_;
      return n;
    }
    const std::uint64_t left = part.length - pos_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    ssize_t n;
    do {
      n = ::pread(file_->fd(), out.data(), want, static_cast<off_t>(part.start + pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) throw std::runtime_error("early eof");
    pos_ += static_cast<std::uint64_t>(n);
    if (pos_ == part.length) {
      pos_ = 0;
      phase_ = Phase::Tail;
    }
    return static_cast<std::size_t>(n);
  }

  std::shared_ptr<FileHandle> file_;
  std::vector<Part> parts_;
  std::string closing_;
  std::uint64_t total_ = 0;
  std::size_t index_ = 0;
  Phase phase_ = Phase::Head;
  std::uint64_t pos_ = 0;  // within the current head, data, tail or closing line
  bool done_ = false;
};

}  // namespace

Validators make_validators(const struct timespec& mtime, std::uint64_t size) {
  Validators v;
  v.size = size;
  if (mtime.tv_sec >= 0) {
    v.mtime_ms = static_cast<std::uint64_t>(mtime.tv_sec) * 1000 + static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000;
    if (mtime.tv_sec <= kLastHttpDate) v.last_modified = mtime.tv_sec;
  }
  v.etag.reserve(44);
  v.etag += '"';
  append_number(v.etag, v.mtime_ms);
  v.etag += '-';
  append_number(v.etag, size);
  v.etag += '"';
  return v;
}

std::string format_http_date(std::int64_t seconds) {
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const auto in_day = static_cast<unsigned>(seconds - days * 86400);
  const CivilDate c = civil_from_days(days);
  char buf[40];
  const auto weekday = static_cast<std::size_t>(((days + 4) % 7 + 7) % 7);
  const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kWeekdays[weekday].data(),
                              c.day, kMonths[c.month - 1].data(), static_cast<long long>(c.year), in_day / 3600,
                              in_day / 60 % 60, in_day % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> parse_http_date(std::string_view s) {
  s = trim_blanks(s);
  unsigned h = 0, m = 0, sec = 0;
  if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s.ends_with(" GMT")) {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    auto day = digits(s, 5, 2), year = digits(s, 12, 4);
    auto month = month_index(s.substr(8, 3));
    if (!day || !year || !month || !parse_clock(s, 17, h, m, sec)) return std::nullopt;
    return to_seconds(*year, *month, *day, h, m, sec, weekday_index(s.substr(0, 3), kWeekdays));
  }
  if (const auto comma = s.find(", "); comma != std::string_view::npos && comma > 3) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    const std::string_view rest = s.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || !rest.ends_with(" GMT")) {
      return std::nullopt;
    }
    auto day = digits(rest, 0, 2), yy = digits(rest, 7, 2);
    auto month = month_index(rest.substr(3, 3));
    if (!day || !yy || !month || !parse_clock(rest, 10, h, m, sec)) return std::nullopt;
    const std::int64_t year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return to_seconds(year, *month, *day, h, m, sec, weekday_index(s.substr(0, comma), kLongWeekdays));
  }
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // asctime: Sun Nov  6 08:49:37 1994
    const std::string day_text = s[8] == ' ' ? "0" + std::string(1, s[9]) : std::string(s.substr(8, 2));
    auto day = digits(day_text, 0, 2), year = digits(s, 20, 4);
    auto month = month_index(s.substr(4, 3));
    if (!day || !year || !month || !parse_clock(s, 11, h, m, sec)) return std::nullopt;
    return to_seconds(*year, *month, *day, h, m, sec, weekday_index(s.substr(0, 3), kWeekdays));
  }
  return std::nullopt;
}

Precondition evaluate_preconditions(const Validators& v, const Headers& headers) {
  const std::string_view etag = v.etag;
  if (v.last_modified) {
    if (auto date = date_header(headers, "if-unmodified-since"); date && *date < *v.last_modified) {
      return Precondition::Failed;
    }
  }
  if (const std::string* value = visible_header(headers, "if-match"); value && trim_blanks(*value) != "*") {
    const bool match = any_entity_tag(*value, [&](const EntityTag& t) { return !t.weak && t.opaque == etag; });
    if (!match) return Precondition::Failed;
  }
  if (v.last_modified) {
    if (auto date = date_header(headers, "if-modified-since"); date && *date >= *v.last_modified) {
      return Precondition::NotModified;
    }
  }
  if (const std::string* value = visible_header(headers, "if-none-match")) {
    if (trim_blanks(*value) == "*" || any_entity_tag(*value, [&](const EntityTag& t) { return t.opaque == etag; })) {
      return Precondition::NotModified;
    }
  }
  return Precondition::Pass;
}

const std::string* applicable_range(const Validators& v, const Headers& headers) {
  const std::string* range = find_header(headers, "range");
  if (!range || !is_visible_text(*range) || !range->starts_with("bytes=")) return nullptr;
  const std::string* if_range = visible_header(headers, "if-range");
  if (!if_range) return range;
  if (auto date = parse_http_date(*if_range)) {
    return v.last_modified && *date >= *v.last_modified ? range : nullptr;
  }
  if (auto tag = parse_entity_tag(trim_blanks(*if_range))) {
    return !tag->weak && tag->opaque == v.etag ? range : nullptr;
  }
  return range;  // neither a date nor a tag: nothing to test against
}

std::string disposition_value(bool inline_disposition, std::string_view file_name) {
  // Control characters would break the header (or a terminal showing the saved name): they become
  // spaces in both forms.
  const auto cleaned = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F ? ' ' : c;
  };
  const std::string_view kind = inline_disposition ? "inline" : "attachment";
  std::string value;
  value.reserve(kind.size() + 13 + file_name.size());
  value.append(kind).append("; filename=\"");
  bool plain_ascii = true;
  for (const char c : file_name) {
    if (c == '"' || c == '\\') {
      value += '\\';  // a quoted string escapes these two
      plain_ascii = false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      plain_ascii = false;
    }
    value += cleaned(c);
  }
  value += '"';
  // A name that is not ASCII, or that needed escapes (which some clients do not undo), goes out
  // once more in the extended form, which browsers prefer and read without ambiguity.
  if (!plain_ascii) {
    std::string name(file_name);
    for (char& c : name) c = cleaned(c);
    value.append("; filename*=UTF-8''").append(percent_encode_path(name));
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw std::runtime_error("Invalid Content-Disposition value");
  }
  return value;
}

std::string random_uuid() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("Failed to draw random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0F];
  }
  return s;
}

std::string make_boundary() { return random_uuid(); }

std::uint64_t multipart_length(const std::vector<ByteRange>& ranges, std::string_view boundary,
                               std::string_view part_type, std::uint64_t size) {
  std::uint64_t total = closing_line(boundary).size();
  for (const auto& r : ranges) total += part_head(boundary, part_type, r, size).size() + (r.end - r.start + 1) + 2;
  return total;
}

namespace {

// The facts of the open file |f| at |path|, read now: its first bytes, labels and validators.
FileFacts read_facts(const std::filesystem::path& path, const OpenFile& f) {
  FileFacts facts;
  facts.identity = identity_of(f.st);
  const std::uint64_t size = static_cast<std::uint64_t>(f.st.st_size);
  facts.validators = make_validators(f.st.st_mtim, size);
  // At least a whole sample, so a file that grew since its metadata was read is sniffed as usual.
  const std::size_t want = std::max<std::size_t>(kSampleSize, static_cast<std::size_t>(std::min<std::uint64_t>(size, kFactsPrefix)));
  facts.start_bytes.resize(want);
  facts.start_bytes.resize(read_at(f.handle->fd(), facts.start_bytes.data(), want, 0, path));
  facts.bytes_checked_ms = monotonic_ms();
  const std::string& native = path.native();
  const std::string_view name = std::string_view(native).substr(native.rfind('/') + 1);
  facts.name_valid = is_valid_utf8(name);
  if (facts.name_valid) {
    facts.content_type = content_type_of(name, std::string_view(facts.start_bytes).substr(0, kSampleSize));
    facts.disposition = disposition_value(true, name);
  }
  return facts;
}

// Whether the file open as |fd| still starts with the bytes kept in |facts|. A read failure counts
// as a difference: the usual road then reads afresh and reports it.
bool kept_bytes_match(int fd, const FileFacts& facts) {
  thread_local std::string now;
  now.resize(facts.start_bytes.size());
  std::size_t got = 0;
  while (got < now.size()) {
    const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return now == facts.start_bytes;
}

// kept_bytes_match for the file at |rel| beneath |root|, opened as a request would reach it.
bool start_bytes_match(const RootDir& root, std::string_view rel, const FileFacts& facts) {
  const int fd = root.open(rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool same = kept_bytes_match(fd, facts);
  ::close(fd);
  return same;
}

// Whether |facts| may stand for the file from now on: a settled regular file whose first bytes
// were all read.
bool worth_keeping(const FileFacts& facts, const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return S_ISREG(st.st_mode) && !recently_changed(facts.identity, now) &&
         facts.start_bytes.size() == std::min<std::uint64_t>(facts.identity.size, kFactsPrefix);
}

// Refills a response's headers in order, reusing the texts already there: a connection that keeps
// its response from one request to the next allocates nothing for headers of sizes it has seen.
class HeaderFill {
 public:
  explicit HeaderFill(Headers& headers) : headers_(headers) {}
  ~HeaderFill() { headers_.resize(count_); }
  HeaderFill(const HeaderFill&) = delete;
  HeaderFill& operator=(const HeaderFill&) = delete;

  void add(std::string_view name, std::string_view value) {
    if (count_ == headers_.size()) headers_.emplace_back();
    auto& [stored_name, stored_value] = headers_[count_++];
    // Answers for the same file mostly repeat the texts already there.
    if (stored_name != name) stored_name.assign(name);
    if (stored_value != value) stored_value.assign(value);
  }

 private:
  Headers& headers_;
  std::size_t count_ = 0;
};

// A text body, or none, in the storage of the text body the response already holds.
void set_text_body(Body& body, std::string_view bytes) {
  if (auto* text = std::get_if<std::string>(&body)) {
    text->assign(bytes);
  } else {
    body = std::string(bytes);
  }
}
void clear_body(Body& body) {
  // An empty text goes out exactly as no body does.
  if (auto* text = std::get_if<std::string>(&body)) {
    text->clear();
  } else {
    body = std::monostate{};
  }
}

// Fills |r| with the answer for a file described by |facts|. A body beyond the file's first bytes
// comes from |file|; without it such an answer is not made (false, and |r| is left half-filled).
bool answer_file(const FileFacts& facts, std::string_view path, const Headers& headers, bool head_only,
                 std::shared_ptr<FileHandle> file, Response& r) {
  const Validators& v = facts.validators;
  const std::uint64_t size = v.size;
  r.status = 200;
  switch (evaluate_preconditions(v, headers)) {
    case Precondition::NotModified: {
      // A cache refreshes its stored copy from these, so they are the ones a 200 would carry.
      r.status = 304;
      HeaderFill fill(r.headers);
      fill.add("cache-control", "no-cache");
      fill.add("etag", v.etag);
      clear_body(r.body);
      return true;
    }
    case Precondition::Failed:
      r.status = 412;
      r.headers.clear();
      clear_body(r.body);
      return true;
    case Precondition::Pass:
      break;
  }

  const std::string* range_value = applicable_range(v, headers);
  // Each thread parses into the same list, so a range costs no allocation; nothing below waits.
  thread_local std::vector<ByteRange> range_list;
  const std::vector<ByteRange>* ranges = nullptr;
  if (range_value && parse_byte_ranges_into(*range_value, size, range_list)) ranges = &range_list;

  // Bodies that lie within the first bytes go out from memory, together with the head in one
  // write, which costs fewer system calls than handing the file to the adapter.
  const std::string_view start = facts.start_bytes;
  const auto in_memory = [&](std::uint64_t offset, std::uint64_t length) { return offset + length <= start.size(); };
  const bool multipart = ranges && ranges->size() > 1;
  if (!head_only && !file) {
    if (!range_value && !in_memory(0, size)) return false;
    if (ranges && ranges->size() == 1 && !in_memory(ranges->front().start, ranges->front().end - ranges->front().start + 1)) {
      return false;
    }
    if (multipart) return false;
  }

  if (!facts.name_valid) throw std::runtime_error("Failed to get file name of `" + std::string(path) + "`");

  std::string boundary;
  std::string multipart_type;
  if (multipart) {
    boundary = make_boundary();
    multipart_type = "multipart/byteranges; boundary=" + boundary;
  }
  char number[24];
  const auto text_of = [&number](std::uint64_t n) {
    return std::string_view(number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, n).ptr - number));
  };

  r.headers.reserve(9);
  HeaderFill fill(r.headers);
  fill.add("cache-control", "no-cache");
  if (v.last_modified) fill.add("last-modified", http_date_cached(*v.last_modified));
  fill.add("etag", v.etag);
  fill.add("content-type", multipart ? std::string_view(multipart_type) : std::string_view(facts.content_type));
  fill.add("content-disposition", facts.disposition);
  fill.add("accept-ranges", "bytes");

  const auto send = [&](std::uint64_t offset, std::uint64_t length) {
    if (in_memory(offset, length)) {
      set_text_body(r.body, start.substr(offset, length));
    } else {
      r.body = FileBody{std::move(file), offset, length};
    }
  };
  clear_body(r.body);
  if (!range_value) {
    if (head_only) {
      fill.add("content-length", text_of(size));
    } else {
      send(0, size);
    }
  } else if (!ranges) {
    r.status = 416;
    fill.add("content-range", "bytes */" + number_text(size));
  } else if (!multipart) {
    const ByteRange& range = ranges->front();
    const std::uint64_t length = range.end - range.start + 1;
    r.status = 206;
    // "bytes <start>-<end>/<size>", without the cost of a formatted print.
    // Three numbers of at most 20 digits each fit; the last byte is never written.
    char text[80] = "bytes ";
    char* const limit = text + sizeof text - 1;
    char* end = std::to_chars(text + 6, limit, range.start).ptr;
    *end++ = '-';
    end = std::to_chars(end, limit, range.end).ptr;
    *end++ = '/';
    end = std::to_chars(end, limit, size).ptr;
    fill.add("content-range", std::string_view(text, static_cast<std::size_t>(end - text)));
    if (head_only) {
      fill.add("content-length", text_of(length));
    } else {
      send(range.start, length);
    }
  } else {
    r.status = 206;
    if (head_only) {
      fill.add("content-length", text_of(multipart_length(*ranges, boundary, facts.content_type, size)));
    } else {
      r.body = std::make_unique<MultipartBody>(std::move(file), *ranges, boundary, facts.content_type, size);
    }
  }
  return true;
}

}  // namespace

asio::awaitable<Response> send_file(asio::thread_pool& pool, std::filesystem::path path, const Headers& headers,
                                    bool head_only, OpenFile f) {
  if (!f.handle) co_await run_quick_fs(pool, [&] { return (f = open_file(path), 0); });
  const std::string& key = path.native();
  if (!S_ISREG(f.st.st_mode)) {
    // A FIFO or a device is never kept, and read only once no precondition has answered.
    FileFacts bare;
    bare.validators = make_validators(f.st.st_mtim, static_cast<std::uint64_t>(f.st.st_size));
    if (evaluate_preconditions(bare.validators, headers) != Precondition::Pass) {
      Response r;
      answer_file(bare, key, headers, head_only, std::move(f.handle), r);
      co_return r;
    }
  }
  // The file is open: what it is now decides, and cached facts count only when they describe it.
  FileCache& cache = worker_file_cache();
  const FileFacts* facts = cache.find(key);
  FileFacts fresh;
  bool stale = !facts || facts->identity != identity_of(f.st);
  if (!stale && bytes_due(*facts, monotonic_ms())) {
    // The identity cannot show a write through a shared mapping; the bytes themselves can.
    bool same = false;
    co_await run_quick_fs(pool, [&] { return (same = kept_bytes_match(f.handle->fd(), *facts), 0); });
    if (same) {
      cache.bytes_checked(key, monotonic_ms());
    } else {
      stale = true;
    }
  }
  if (stale) {
    co_await run_quick_fs(pool, [&] { return (fresh = read_facts(path, f), 0); });
    if (worth_keeping(fresh, f.st)) {
      cache.insert(key, std::move(fresh));
      facts = cache.find(key);
    } else {
      cache.erase(key);
      facts = &fresh;
    }
  }
  Response r;
  answer_file(*facts, key, headers, head_only, std::move(f.handle), r);
  co_return r;
}

bool send_cached_file(const std::string& path, std::string_view rel, const RootDir& root, const Headers& headers,
                      bool head_only, std::uint64_t reads, Response& response) {
  FileCache& cache = worker_file_cache();
  const std::int64_t now_ms = monotonic_ms();
  bool vouched = false;
  const FileFacts* facts = cache.find_current(path, now_ms, reads, vouched);
  if (!facts) return false;
  if (!vouched) {
    const std::optional<FileIdentity> now = probe_file(root, rel);
    // Where the probe cannot tell (the file is gone, or a link lies on the way) the usual road
    // decides; the entry goes only once the path is known to reach another file.
    if (!now) return false;
    if (*now != facts->identity) {
      cache.erase(path);
      return false;
    }
    // Watched, later requests need no probe. With links allowed a path can lead anywhere, which
    // no set of watches follows, so those are probed each time.
    const auto probe = [&] { return probe_file(root, rel); };
    if (!cache.confirm(path, now_ms, !root.allow_symlink(), probe)) return false;
    if (bytes_due(*facts, now_ms)) {
      // At most once a second per file, as the probe: what no identity shows (a write through a
      // shared mapping) shows in the bytes. A difference sends the request down the usual road,
      // which reads everything afresh.
      if (!start_bytes_match(root, rel, *facts)) {
        cache.erase(path);
        return false;
      }
      cache.bytes_checked(path, now_ms);
    }
  }
  return answer_file(*facts, path, headers, head_only, nullptr, response);
}

std::string file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open `" + path.string() + "`");
  FileHandle handle(fd);
  return file_sha256(fd, path);
}

std::string file_sha256(int fd, const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::array<char, 8192> buf;
  std::uint64_t offset = 0;
  bool seekable = true;
  while (true) {
    // From the start whoever read the descriptor before; a pipe has no start but where it is.
    const ssize_t n = seekable ? ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))
                               : ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == ESPIPE && seekable) {
      seekable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Failed to read `" + path.string() + "`");
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

asio::awaitable<Response> send_file_sha256(asio::thread_pool& pool, std::filesystem::path path, bool head_only,
                                           OpenFile opened) {
  std::string hex = co_await run_blocking(pool, [&] {
    return opened.handle ? file_sha256(opened.handle->fd(), path) : file_sha256(path);
  });
  Response r;
  r.add_header("content-type", "text/html; charset=utf-8");
  if (head_only) {
    r.add_header("content-length", number_text(hex.size()));
  } else {
    r.body = std::move(hex);
  }
  co_return r;
}

}  // namespace tovu::server
