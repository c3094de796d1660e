#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/options.hpp"

namespace tovu::args {

inline constexpr std::string_view kProgramName = "tovu";
inline constexpr std::string_view kProgramVersion = TOVU_VERSION;
inline constexpr std::string_view kProgramDescription =
    "Serve a folder or a file over HTTP and HTTPS to browsers, scripts and WebDAV clients";
inline constexpr std::string_view kProgramAuthor = "Written by the tovu developers";

enum class OptionKind {
  Positional,  // the one positional argument, given at most once
  Single,      // a valued option given at most once
  Repeated,    // a valued option that may repeat; every value is kept in order
  Flag,        // no value; an occurrence sets it
};

// What a value names, so completion scripts can offer files or directories.
enum class ValueHint { None, AnyPath, FilePath, DirPath };

// Where a parsed value lands in ParsedArgs.
using ArgField =
    std::variant<std::optional<std::string> ParsedArgs::*,
                 std::optional<std::vector<std::string>> ParsedArgs::*,
                 std::optional<std::uint16_t> ParsedArgs::*, std::optional<Compress> ParsedArgs::*,
                 std::string ParsedArgs::*, bool ParsedArgs::*>;

// One entry of the command-line interface. The parser and every completion script are built from
// the same table, so an option exists in all of them or in none.
struct OptionDef {
  OptionKind kind = OptionKind::Single;
  std::string_view long_name;  // without "--"; for the positional its display name
  char short_name = '\0';      // '\0' when there is none
  std::string_view value_name;
  std::string_view env_name;  // empty when the option has no environment variable
  std::string_view help;
  std::span<const std::string_view> choices;  // empty: any value
  char delimiter = '\0';                      // '\0': values are never split
  ValueHint hint = ValueHint::None;
  bool hidden = false;  // accepted but neither shown in help nor offered for completion
  ArgField field;
};

// The options in help order.
std::span<const OptionDef> option_table();

// The flags the parser adds by itself; completion scripts offer them too.
struct BuiltinFlag {
  char short_name;
  std::string_view long_name;
  std::string_view help;
};
inline constexpr BuiltinFlag kHelpFlag{'h', "help", "Print help"};
inline constexpr BuiltinFlag kVersionFlag{'V', "version", "Print version"};

}  // namespace tovu::args
