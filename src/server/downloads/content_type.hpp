#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::server {

// How many leading bytes of a file the type and text tests look at.
inline constexpr std::size_t kSampleSize = 1024;

// The media type for |file_name|'s extension (the part after its last "."; a name whose only "."
// leads has none), compared ignoring ASCII case. nullopt when unknown or not UTF-8.
std::optional<std::string_view> mime_from_extension(std::string_view file_name);

// True when |sample| (a file's first bytes) looks like text: a byte-order mark, or no zero byte
// and no PDF or PNG signature. An empty sample is text.
bool is_text_sample(std::string_view sample);

// The character set of text |sample| by its name in the WHATWG Encoding Standard ("UTF-8",
// "windows-1252", "Shift_JIS", ...), or "" when no label fits: only valid UTF-8 is called UTF-8.
// |final| says the sample is the whole file, so a multi-byte character cut at its end is a fault
// rather than the sample's edge.
std::string detect_charset(std::string_view sample, bool final);

// The Content-Type for a file named |file_name| whose first bytes are |sample| (at most
// kSampleSize; shorter only when the file is).
std::string content_type_of(std::string_view file_name, std::string_view sample);

// Reads the first bytes of |path| and labels it. Blocking: call it on the blocking pool. Throws
// std::system_error when the file cannot be opened or read.
std::string detect_content_type(const std::filesystem::path& path);

}  // namespace tovu::server
