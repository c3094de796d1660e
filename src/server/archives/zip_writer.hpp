#pragma once

// A streaming ZIP writer: entries go out one after the other with no seeking back, so an archive
// can be sent while it is made. File entries carry their sizes and CRC in a data descriptor after
// the data; ZIP64 records appear only where sizes, offsets or the entry count need them. Names are
// flagged as UTF-8. Pure: bytes in, bytes appended to a caller's buffer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::server {

class ZipWriter {
 public:
  // |level| 0 stores entries; 1 to 9 deflates them at that level.
  explicit ZipWriter(int level);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Times are seconds since 1970; |local_offset| is the local time zone's offset from UTC in
  // seconds at that time (the DOS date fields are local time, the extended timestamp is UTC).
  struct EntryTime {
    std::int64_t seconds = 0;
    std::int64_t local_offset = 0;
  };

  // A folder entry; |name| ends with "/".
  void add_directory(std::string_view name, EntryTime time, std::uint32_t mode, std::string& out);
  // Starts a file entry whose content follows through file_data(). |expected_size| (from the
  // file's metadata) decides whether the entry is written with 64-bit sizes; a file that then
  // grows past 4 GiB without them makes end_file() fail.
  void begin_file(std::string_view name, EntryTime time, std::uint32_t mode, std::uint64_t expected_size,
                  std::string& out);
  void file_data(std::span<const char> data, std::string& out);
  // Without compression the data goes out as it is: a caller that has already put |appended| at
  // the end of its output only has it counted, which spares a copy.
  bool stores() const { return level_ == 0; }
  void stored_data(std::span<const char> appended);
  // Returns false when the entry cannot be closed validly (see begin_file).
  bool end_file(std::string& out);
  // The central directory and the end records.
  void finish(std::string& out);

  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint32_t dos_time = 0;
    std::uint32_t unix_time = 0;
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    bool zip64 = false;  // the local header and descriptor carry 64-bit sizes
    bool dir = false;
  };
  Entry new_entry(std::string_view name, EntryTime time, std::uint32_t mode) const;
  void local_header(const Entry& entry, std::string& out);

  int level_;
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Entry> entries_;
  std::uint64_t offset_ = 0;
  bool in_file_ = false;
};

// Little-endian DOS date and time (date in the high half) of a local time; 1980-01-01 for
// anything earlier, 2107-12-31 23:59:58 for anything later.
std::uint32_t dos_date_time(std::int64_t local_seconds);

}  // namespace tovu::server
