/*
 * Checks the extension table, extension lookup, the text sniff, charset detection and the
 * Content-Type string built from them, then reads a real temporary file. Legacy-encoded samples
 * are made at run time by converting readable UTF-8 text with iconv, so each case shows its words
 * and the label it expects. The iconv names passed in differ from the Encoding Standard names that
 * come back: for example, "SHIFT_JIS" goes in and "Shift_JIS" is expected.
 */
#include "server/downloads/content_type.hpp"

#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/downloads/mime_table.hpp"

namespace tovu::server {
namespace {

using namespace std::string_literals;

// |utf8| in the legacy encoding |charset|, converted by the C library.
std::string encode(const std::string& utf8, const char* charset) {
  // iconv_open takes the target set first and the source second. On failure, the test records the
  // failure and returns an empty string so the remaining cases still run.
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no converter for " << charset;
    return {};
  }
  // This gives four bytes of room per input byte plus 16; for example, 100 bytes of UTF-8 get 416.
  // The headroom covers the escape sequences a stateful set such as ISO-2022-JP inserts.
  std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t src_left = in.size(), dst_left = out.size();
  // The second call, with no input, flushes the shift state, so ISO-2022-JP output ends with its
  // switch back to ASCII.
  const bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  EXPECT_TRUE(ok) << charset;
  // dst_left is the unused tail of the buffer, so this trim keeps exactly the converted bytes.
  out.resize(out.size() - dst_left);
  return out;
}

// mime_from_extension binary-searches this table with lower_bound after lowering only ASCII
// letters. An upper-case row could never match a key, and the strict less-than also rules out
// duplicate rows.
TEST(MimeTable, SortedUniqueLowerCase) {
  const auto table = mime_table();
  ASSERT_GT(table.size(), 1000u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].extension);
    for (char c : table[i].extension) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    if (i > 0) {
      EXPECT_LT(table[i - 1].extension, table[i].extension);
    }
  }
}

TEST(MimeFromExtension, KnownRowsAndNameRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "text/plain"},         {"a.c", "text/plain"},
      {"a.log", "text/plain"},         {"a.html", "text/html"},
      {"a.htm", "text/html"},          {"a.js", "text/javascript"},
      {"a.mjs", "application/javascript"}, {"a.json", "application/json"},
      {"a.css", "text/css"},           {"a.md", "text/markdown"},
      {"a.xml", "text/xml"},           {"a.yaml", "text/x-yaml"},
      {"a.yml", "text/x-yaml"},        {"a.rs", "text/x-rust"},
      {"a.sh", "application/x-sh"},    {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},          {"a.ico", "image/x-icon"},
      {"a.pdf", "application/pdf"},    {"a.mp4", "video/mp4"},
      {"a.mp3", "audio/mpeg"},         {"a.zip", "application/zip"},
      {"a.wasm", "application/wasm"},  {"a.tar.gz", "application/gzip"},
      {"a.bin", "application/octet-stream"},
      {"NOTES.TXT", "text/plain"},     {"Photo.PnG", "image/png"},
      {".hidden.css", "text/css"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mime_from_extension(name), std::optional<std::string_view>(type));
  }
  // These cover no dot, a dot only at the front, an empty extension after a trailing dot, an
  // unknown extension, an extension that is not UTF-8, and an empty name.
  for (const char* name : {"README", ".profile", "name.", "a.nosuchextension", "a.t\xFFxt", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mime_from_extension(name), std::nullopt);
  }
}

TEST(IsTextSample, MarksZerosAndSignatures) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain text\n", true},
      {"nul\0inside"s, false},
      {"%PDF-1.7\n", false},
      {"\x89PNG\r\n\x1a\n", false},
      {"\xEF\xBB\xBFtext", true},
      {"\xFF\xFEh\0i\0"s, true},            // UTF-16 with its mark despite the zeros
      {"\xFE\xFF\0h\0i"s, true},
      {"\x00\x00\xFE\xFF\x00\x00\x00h"s, true},
      {"\xFF\xFE\x00\x00h\0\0\0"s, true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(1024, 'a') + '\0', true},  // only the first 1024 bytes are looked at
  };
  // In the last case the zero sits at index 1024, just past substr(0, kSampleSize), so the sample
  // still counts as text.
  for (const auto& [sample, text] : cases) {
    SCOPED_TRACE(testing::PrintToString(sample));
    EXPECT_EQ(is_text_sample(sample), text);
  }
}

TEST(DetectCharset, FixedCasesAndLegacyGuesses) {
  const std::string japanese =
      "日本語のテキストです。これは文字コードの判定を試すための文章です。東京は日本の首都で、"
      "大阪は西日本の中心です。私たちは毎日新しいことを学びます。";
  const std::string chinese =
      "这是一个用于测试字符编码检测的中文文本。北京是中国的首都，上海是最大的城市。我们每天都在学习新的知识，"
      "并且希望这个程序能够正确地识别编码。";
  const std::string korean =
      "이것은 문자 인코딩 감지를 테스트하기 위한 한국어 텍스트입니다. 서울은 대한민국의 수도이며 가장 큰 "
      "도시입니다. 우리는 매일 새로운 것을 배웁니다.";
  const std::string french =
      "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles, près du "
      "mälström où brûlent les novæ. L'élève a préféré étudier à la bibliothèque après l'été.";
  const std::string russian =
      "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных губерний даст "
      "мощный толчок подъёму сельского хозяйства.";
  struct Case {
    const char* what;
    std::string sample;
    bool final;
    std::string want;
  };
  // The stray-escape case holds an ESC that starts no Japanese switch, so is_iso_2022_jp says no
  // and the text falls through to the UTF-8 test. In the last case the 0xFF is mid-text rather
  // than a cut tail, so even a partial sample is refused the UTF-8 label.
  const Case cases[] = {
      {"empty", "", true, "UTF-8"},
      {"ascii", "just ascii\n", true, "UTF-8"},
      {"utf-8", french, true, "UTF-8"},
      {"utf-8 bom", "\xEF\xBB\xBF" + japanese, true, "UTF-8"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, true, "UTF-16LE"},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, true, "UTF-16BE"},
      {"iso-2022-jp", encode(japanese, "ISO-2022-JP"), true, "ISO-2022-JP"},
      {"ascii with a stray escape", "a\x1b[0mb", true, "UTF-8"},
      {"shift_jis", encode(japanese, "SHIFT_JIS"), true, "Shift_JIS"},
      {"euc-jp", encode(japanese, "EUC-JP"), true, "EUC-JP"},
      {"gbk", encode(chinese, "GBK"), true, "GBK"},
      {"euc-kr", encode(korean, "EUC-KR"), true, "EUC-KR"},
      {"windows-1252", encode(french, "WINDOWS-1252"), true, "windows-1252"},
      {"windows-1251", encode(russian, "WINDOWS-1251"), true, "windows-1251"},
      {"koi8-r", encode(russian, "KOI8-R"), true, "KOI8-R"},
      // Mostly UTF-8 is not UTF-8: the detector would say it is, and the label would then lie.
      {"utf-8 with a stray byte", french + "\xFF" + french, true, ""},
      {"utf-8 whole file ending in half a character", french + "\xE2\x82", true, ""},
      {"utf-8 sample with a stray byte", french + "\xFF" + french, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detect_charset(c.sample, c.final), c.want);
  }
}

TEST(DetectCharset, CharacterCutAtTheSampleEdge) {
  // A full sample ends wherever the 1024th byte falls, often inside a character: that is still
  // UTF-8. The same bytes as a whole file are not.
  const std::string cut = std::string(1022, 'a') + "\xE2\x82";  // first two bytes of the euro sign
  // Trace of this case: the tail E2 82 has a lead needing three bytes and a second byte within
  // 80..BF, so it is a cut character. The 1022 bytes before it are valid, which gives UTF-8. With
  // final set, no cut is excused.
  EXPECT_EQ(detect_charset(cut, false), "UTF-8");
  EXPECT_NE(detect_charset(cut, true), "UTF-8");
  // Bytes that can never begin a character are not excused.
  EXPECT_NE(detect_charset(std::string(1023, 'a') + "\xFF", false), "UTF-8");
  // Every cut is refused here. The one-byte tail 80 is no lead, the two-byte tail fails because E0
  // needs a second byte of at least A0, and the three-byte tail starts with 'a'.
  EXPECT_NE(detect_charset(std::string(1022, 'a') + "\xE0\x80", false), "UTF-8");  // overlong start
}

TEST(ContentTypeOf, CombinesExtensionAndSample) {
  struct Case {
    const char* name;
    std::string sample;
    const char* want;
  };
  // An empty sample counts as text and as ASCII, so even the .bin file gets a UTF-8 charset. A
  // zero byte keeps the extension's type but drops the charset. Stray-byte text gets no label and
  // so carries only its type, with text/plain when the name has no extension.
  const Case cases[] = {
      {"notes.txt", "plain ascii\n", "text/plain; charset=UTF-8"},
      {"README", "# Title\n", "text/plain; charset=UTF-8"},
      {"data.json", "{\"a\":1}", "application/json; charset=UTF-8"},
      {"drawing.svg", "<svg/>", "image/svg+xml; charset=UTF-8"},
      {"image.png", "\x89PNG\r\n\x1a\n", "image/png"},
      {"zero.txt", "a\0b"s, "text/plain"},
      {"blob", "\x01\0\x02"s, "application/octet-stream"},
      {"file.bin", "", "application/octet-stream; charset=UTF-8"},
      {"NOTES.TXT", "plain ascii\n", "text/plain; charset=UTF-8"},
      {"stray.txt", "café au lait, crème brûlée \xFF", "text/plain"},
      {"stray", "café au lait, crème brûlée \xFF", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_of(c.name, c.sample), c.want);
  }
}

TEST(DetectContentType, ReadsTheFileAndFailsWhenItCannot) {
  // The process id keeps concurrent test runs apart, and the .md extension selects text/markdown.
  // Once the file is removed, open fails and detect_content_type throws.
  const auto path = std::filesystem::temp_directory_path() / ("tovu_ct_" + std::to_string(::getpid()) + ".md");
  { std::ofstream(path) << "# heading\n"; }
  EXPECT_EQ(detect_content_type(path), "text/markdown; charset=UTF-8");
  std::filesystem::remove(path);
  EXPECT_THROW(detect_content_type(path), std::system_error);
}

}  // namespace
}  // namespace tovu::server
