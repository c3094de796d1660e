/*
 * Writes a ZIP archive as a stream, in a single pass, into caller-supplied strings. Each entry's
 * local header goes out before its data, so CRC and sizes follow in a data descriptor. The writer
 * keeps one Entry per member and a running byte offset_, which every method advances by exactly
 * what it appended. This offset_ is why the central directory and end records written by finish()
 * can point back at the headers. Calls go in this order: begin_file, then file_data or
 * stored_data, then end_file for each file, with add_directory between files, and finish once at
 * the end.
 */
#include "server/archives/zip_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "util/civil_date.hpp"

namespace tovu::server {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;

constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
// The high byte selects the Unix host, so readers take the mode bits from the external attributes;
// the low byte is the specification version.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;
// Version 2.0 for plain entries; 4.5 is the version the ZIP specification requires for Zip64
// fields.
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint16_t kNeededZip64 = 45;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTimestamp = 0x5455;

// In 32-bit size and offset fields, this value means that the true value is in the Zip64 extra
// field.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// Files from this size on get 64-bit sizes up front: Deflate may grow incompressible data by a
// little, and the header must be right before the data is known.
constexpr std::uint64_t kZip64From = 0xFF000000;

// ZIP fields are little-endian.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Saturates to 0xFFFFFFFF, the Zip64 marker: 0xFFFFFFFF itself also clamps, which matches the >=
// tests used to decide which values go in the Zip64 extra field.
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// The extended timestamp holds a signed 32-bit time.
std::uint32_t unix_time32(std::int64_t seconds) {
  // Times outside the signed 32-bit range are pinned to its ends, then the bits of the signed
  // value are stored as an unsigned field.
  const auto clamped = std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max());
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
}

}  // namespace

// MS-DOS format: date in the high 16 bits (years since 1980, month, day) and time in the low 16
// (hours, minutes, seconds / 2). For example, 12:34:56 on 1980-01-01 gives date (0 << 9) | (1 <<
// 5) | 1 = 33 and time (12 << 11) | (34 << 5) | 28. The 7-bit year and two-second steps are why
// the range ends at 2107 and 58 seconds.
std::uint32_t dos_date_time(std::int64_t local_seconds) {
  constexpr std::int64_t kFirst = 315532800;   // 1980-01-01T00:00:00
  constexpr std::int64_t kLast = 4354819198;   // 2107-12-31T23:59:58
  local_seconds = std::clamp(local_seconds, kFirst, kLast);
  const std::int64_t in_day = local_seconds % 86400;
  const CivilDate c = civil_from_days(local_seconds / 86400);
  const std::int64_t year = c.year, month = c.month, day = c.day;
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time =
      static_cast<std::uint32_t>(((in_day / 3600) << 11) | ((in_day / 60 % 60) << 5) | (in_day % 60 / 2));
  return (date << 16) | time;
}

struct ZipWriter::Deflater {
  z_stream stream{};
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;

  // Throws bad_alloc on any failed init. Memory level 8 is the zlib default.
  explicit Deflater(int level) {
    // Raw Deflate: ZIP frames the data itself.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&stream); }

  // Runs the compressor over |in| (all of it), appending what it gives to |out|.
  void run(std::span<const char> in, int flush, std::string& out) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const std::size_t used = out.size();
      const std::size_t room = std::max<std::size_t>(16 * 1024, in.size() / 2 + 1024);
      out.resize(used + room);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream, flush);
      const std::size_t produced = room - stream.avail_out;
      out.resize(used + produced);
      compressed += produced;
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("Deflate failed");
      // With Z_FINISH, loop until the stream ends. Otherwise stop once all input is taken and
      // deflate left some room free, which shows it had nothing more to give. A full buffer means
      // more output may be pending, so the loop runs again.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
  }
};

ZipWriter::ZipWriter(int level) : level_(level) {
  if (level_ > 0) deflater_ = std::make_unique<Deflater>(level_);
}

ZipWriter::~ZipWriter() = default;

// Bit 3 of the flags is set for files, so CRC and sizes are written as zero here and come later in
// the descriptor. For a Zip64 entry the sizes are 0xFFFFFFFF with a zeroed Zip64 extra field. The
// extra field is 4 + 16 bytes of Zip64 when present, plus 4 + 5 bytes of timestamp.
void ZipWriter::local_header(const Entry& e, std::string& out) {
  put32(out, kLocalSignature);
  put16(out, e.zip64 ? kNeededZip64 : kNeeded);
  put16(out, e.flags);
  put16(out, e.method);
  put32(out, e.dos_time);
  put32(out, 0);                         // CRC: in the descriptor (0 for folders)
  put32(out, e.zip64 ? kMax32 : 0);      // sizes: likewise
  put32(out, e.zip64 ? kMax32 : 0);
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, static_cast<std::uint16_t>((e.zip64 ? 20 : 0) + 9));
  out += e.name;
  if (e.zip64) {
    put16(out, kExtraZip64);
    put16(out, 16);
    put64(out, 0);
    put64(out, 0);
  }
  put16(out, kExtraTimestamp);
  put16(out, 5);
  out += '\x01';  // modification time present
  put32(out, e.unix_time);
}

// The name is cut to 65535 bytes so its 16-bit length field cannot overflow; the entry records the
// current offset_ as where its local header starts.
ZipWriter::Entry ZipWriter::new_entry(std::string_view name, EntryTime time, std::uint32_t mode) const {
  Entry e;
  e.name = std::string(name.substr(0, kMax16));
  e.offset = offset_;
  // The DOS field holds local wall time, the extended timestamp holds UTC seconds.
  e.dos_time = dos_date_time(time.seconds + time.local_offset);
  e.unix_time = unix_time32(time.seconds);
  e.mode = mode;
  e.flags = kFlagUtf8;
  return e;
}

void ZipWriter::add_directory(std::string_view name, EntryTime time, std::uint32_t mode, std::string& out) {
  const std::size_t start = out.size();
  Entry e = new_entry(name, time, mode);
  e.dir = true;
  local_header(e, out);
  entries_.push_back(std::move(e));
  offset_ += out.size() - start;
}

// Zip64 is chosen from |expected_size| before any data, since the header cannot be rewritten.
// Level 0 stores the data (method 0), any other level deflates it (method 8). The shared Deflater
// is reset so each file starts a fresh stream.
void ZipWriter::begin_file(std::string_view name, EntryTime time, std::uint32_t mode, std::uint64_t expected_size,
                           std::string& out) {
  const std::size_t start = out.size();
  Entry e = new_entry(name, time, mode);
  e.flags |= kFlagDescriptor;
  e.method = level_ > 0 ? 8 : 0;
  e.zip64 = expected_size >= kZip64From;
  local_header(e, out);
  entries_.push_back(std::move(e));
  in_file_ = true;
  if (deflater_) {
    deflateReset(&deflater_->stream);
    deflater_->compressed = 0;
  }
  offset_ += out.size() - start;
}

// The CRC and uncompressed size cover the raw input; offset_ grows by the compressed bytes
// appended.
void ZipWriter::file_data(std::span<const char> data, std::string& out) {
  if (!deflater_) {
    out.append(data.data(), data.size());
    stored_data(data);
    return;
  }
  Entry& e = entries_.back();
  e.crc = libdeflate_crc32(e.crc, data.data(), data.size());
  e.size += data.size();
  const std::size_t start = out.size();
  deflater_->run(data, Z_NO_FLUSH, out);
  offset_ += out.size() - start;
}

// Counts bytes already appended to the output as stored data: CRC, size and offset_ all grow by
// their length. file_data uses it in stored mode after appending.
void ZipWriter::stored_data(std::span<const char> appended) {
  Entry& e = entries_.back();
  e.crc = libdeflate_crc32(e.crc, appended.data(), appended.size());
  e.size += appended.size();
  offset_ += appended.size();
}

// A non-Zip64 entry whose sizes reached the 32-bit limit returns false without its descriptor, as
// its header promised 32-bit sizes; otherwise the descriptor carries CRC, compressed size and
// size, in 8-byte fields for Zip64.
bool ZipWriter::end_file(std::string& out) {
  in_file_ = false;
  Entry& e = entries_.back();
  const std::size_t start = out.size();
  if (deflater_) {
    deflater_->run({}, Z_FINISH, out);
    e.compressed = deflater_->compressed;
  } else {
    e.compressed = e.size;
  }
  if (!e.zip64 && (e.size >= kMax32 || e.compressed >= kMax32)) return false;
  put32(out, kDescriptorSignature);
  put32(out, e.crc);
  if (e.zip64) {
    put64(out, e.compressed);
    put64(out, e.size);
  } else {
    put32(out, static_cast<std::uint32_t>(e.compressed));
    put32(out, static_cast<std::uint32_t>(e.size));
  }
  offset_ += out.size() - start;
  return true;
}

// The central directory repeats each entry with its final CRC and sizes. Sizes and offset saturate
// at 0xFFFFFFFF and the real values go in the Zip64 extra field in the order the specification
// fixes. For example, an entry at offset 5 GiB alone gives zip64_len 8 and an extra length of 4 +
// 8 + 9 = 21.
void ZipWriter::finish(std::string& out) {
  const std::size_t start = out.size();
  const std::uint64_t cd_offset = offset_;
  for (const Entry& e : entries_) {
    // 64-bit values go in the extra field, in this order, for each field that does not fit.
    const bool big_size = e.size >= kMax32;
    const bool big_compressed = e.compressed >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    const std::uint16_t zip64_len = static_cast<std::uint16_t>(8 * (big_size + big_compressed + big_offset));
    put32(out, kCentralSignature);
    put16(out, kMadeByUnix);
    put16(out, e.zip64 || zip64_len > 0 ? kNeededZip64 : kNeeded);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, e.dos_time);
    put32(out, e.crc);
    put32(out, clamp32(e.compressed));
    put32(out, clamp32(e.size));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, static_cast<std::uint16_t>((zip64_len > 0 ? 4 + zip64_len : 0) + 9));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // External attributes: Unix mode in the high 16 bits, and the DOS directory bit for folders.
    put32(out, (e.mode << 16) | (e.dir ? 0x10 : 0));
    put32(out, clamp32(e.offset));
    out += e.name;
    if (zip64_len > 0) {
      put16(out, kExtraZip64);
      put16(out, zip64_len);
      if (big_size) put64(out, e.size);
      if (big_compressed) put64(out, e.compressed);
      if (big_offset) put64(out, e.offset);
    }
    put16(out, kExtraTimestamp);
    put16(out, 5);
    out += '\x01';
    put32(out, e.unix_time);
  }
  // offset_ has not yet counted this call's output, so this equals the bytes of central directory
  // just written.
  const std::uint64_t cd_size = offset_ + (out.size() - start) - cd_offset;
  const std::uint64_t count = entries_.size();
  // Zip64 end records whenever a count or field reaches its 16- or 32-bit limit; the plain end
  // record then keeps the saturated values.
  if (count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32) {
    const std::uint64_t end64_offset = cd_offset + cd_size;
    put32(out, kEnd64Signature);
    // 44 counts the fields after the signature and this size field, as the ZIP specification
    // defines.
    put64(out, 44);  // the size of the rest of this record
    put16(out, kMadeByUnix);
    put16(out, kNeededZip64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    // The locator points at the Zip64 end record, which starts right after the central directory,
    // on disk 0 of 1 disk.
    put32(out, kEnd64LocatorSignature);
    put32(out, 0);
    put64(out, end64_offset);
    put32(out, 1);
  }
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  put32(out, clamp32(cd_size));
  put32(out, clamp32(cd_offset));
  put16(out, 0);  // comment
  offset_ += out.size() - start;
  // Releases the entry list; the writer holds no entries after finish.
  entries_.clear();
  entries_.shrink_to_fit();
}

}  // namespace tovu::server
