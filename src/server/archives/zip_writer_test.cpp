/*
 * Checks ZipWriter two ways: its DOS time packing against hand-built bit fields, and whole
 * archives against Python's zipfile as an outside reader. Each archive is written to a temporary
 * file and read by a python3 subprocess, which checks the CRCs and prints a one-line summary that
 * the test compares.
 */
#include "server/archives/zip_writer.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

// DOS date is (year - 1980) << 9 | month << 5 | day; time is hour << 11 | minute << 5 | seconds /
// 2, so 59 s becomes 29.
TEST(ZipWriter, DosTimesAreLocalAndClamped) {
  // 2024-02-29 13:45:59 local: seconds round down to even.
  EXPECT_EQ(dos_date_time(1709214359), (((44u << 9) | (2u << 5) | 29u) << 16) | ((13u << 11) | (45u << 5) | 29u));
  // 1970 is before 1980, so it clamps to year field 0, January 1, midnight.
  EXPECT_EQ(dos_date_time(0), ((0u << 9) | (1u << 5) | 1u) << 16);  // before 1980: its first day
  // 2^40 seconds is far past 2107, so it clamps to year field 127, December 31, 23:59:58 (29
  // two-second units).
  EXPECT_EQ(dos_date_time(1LL << 40), ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u));
}

// Python's zipfile reads the archive back: names, sizes and contents, with the CRCs checked.
std::string read_back(const std::string& archive) {
  // The directory name carries the pid, so test processes running at once do not share a file.
  const auto dir = std::filesystem::temp_directory_path() / ("tovu_zip_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.zip", std::ios::binary) << archive;
  const std::string command =
      "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "names = z.namelist(); print(len(names), names[0], names[-1], sum(len(z.read(n)) for n in names[:3]))\" " +
      (dir / "a.zip").string() + " 2>&1";
  // With 2>&1, a Python traceback lands in the compared string and shows up in the failure.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  std::filesystem::remove_all(dir);
  return out;
}

TEST(ZipWriter, ArchivesReadBackAtEveryLevel) {
  for (const int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    ZipWriter writer(level);
    std::string out;
    writer.add_directory("dir/", {1709214359, 3600}, 040755, out);
    const std::string text(300000, 'q');
    writer.begin_file("dir/text.txt", {1709214359, 0}, 0100644, text.size(), out);
    // 300000 / 7000 gives 42 full chunks and a 6000-byte tail.
    for (std::size_t i = 0; i < text.size(); i += 7000) {
      writer.file_data(std::string_view(text).substr(i, 7000), out);
    }
    ASSERT_TRUE(writer.end_file(out));
    writer.begin_file("é.txt", {0, 0}, 0100644, 0, out);
    ASSERT_TRUE(writer.end_file(out));
    writer.finish(out);
    EXPECT_EQ(writer.bytes_written(), out.size());
    // The summary holds the count, the first name, the last name, and the sizes of the first three
    // entries summed: 0 + 300000 + 0.
    EXPECT_EQ(read_back(out), "3 dir/ é.txt 300000\n");
    if (level > 0) {
      EXPECT_LT(out.size(), 10000u);
    }
  }
}

// Past 65,535 entries the count needs the ZIP64 end records.
TEST(ZipWriter, ManyEntriesGetZip64EndRecords) {
  ZipWriter writer(0);
  std::string out;
  for (int i = 0; i < 70000; ++i) {
    writer.begin_file("f" + std::to_string(i), {}, 0100644, 1, out);
    writer.file_data(std::string_view("x"), out);
    ASSERT_TRUE(writer.end_file(out));
  }
  writer.finish(out);
  // This is the ZIP64 end-of-central-directory signature.
  EXPECT_NE(out.find(std::string("PK\x06\x06", 4)), std::string::npos);
  // Three one-byte entries sum to 3.
  EXPECT_EQ(read_back(out), "70000 f0 f69999 3\n");
}

}  // namespace
}  // namespace tovu::server
