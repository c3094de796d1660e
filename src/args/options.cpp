#include "args/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <memory>
#include <type_traits>

#include "args/option_table.hpp"

namespace tovu::args {
namespace {

// The help shows each option's value name and nothing else: environment variable names, types
// and allowed values stay out of it. Hidden options are left out here rather than by putting them
// in the parser's nameless group, because the parser also drops their names from error messages.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    for (const auto& def : option_table()) {
      if (def.hidden && opt->check_lname(std::string(def.long_name))) return {};
    }
    return CLI::Formatter::make_option(opt, is_positional);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_option_text().empty()) return {};
    return " " + opt->get_option_text();
  }
};

std::string quoted_list(std::span<const std::string_view> values) {
  std::string out;
  for (auto value : values) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += value;
    out += '"';
  }
  return out;
}

CLI::Validator one_of(std::span<const std::string_view> choices) {
  return CLI::Validator(
      [choices](std::string& value) -> std::string {
        for (auto choice : choices) {
          if (value == choice) return {};
        }
        return "invalid value '" + value + "', possible values: " + quoted_list(choices);
      },
      "");
}

CLI::Validator port_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        unsigned number = 0;
        const char* end = value.data() + value.size();
        auto [ptr, ec] = std::from_chars(value.data(), end, number);
        // from_chars takes neither a sign nor blanks, so only plain decimal digits get through.
        if (value.empty() || ec != std::errc{} || ptr != end || number > 65535) {
          return "invalid value '" + value + "', expected a port number from 0 to 65535";
        }
        return {};
      },
      "");
}

// A flag's environment variable is a boolean spelled exactly "true" or "false". On the command
// line a flag records "true" for each occurrence, so this only ever refuses environment values.
CLI::Validator flag_env_value(std::string_view env_name) {
  return CLI::Validator(
      [env = std::string(env_name)](std::string& value) -> std::string {
        if (value == "true" || value == "false") return {};
        return "invalid value '" + value + "' in " + env + ", expected 'true' or 'false'";
      },
      "");
}

std::string cli_names(const OptionDef& def) {
  if (def.kind == OptionKind::Positional) return std::string(def.long_name);
  std::string names;
  if (def.short_name != '\0') {
    names += '-';
    names += def.short_name;
    names += ',';
  }
  names += "--";
  names += def.long_name;
  return names;
}

std::unique_ptr<CLI::App> build_command_line() {
  auto app =
      std::make_unique<CLI::App>(std::string(kProgramDescription), std::string(kProgramName));
  app->footer(std::string(kProgramAuthor));
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag(
      "-" + std::string(1, kHelpFlag.short_name) + ",--" + std::string(kHelpFlag.long_name),
      std::string(kHelpFlag.help));
  app->set_version_flag(
      "-" + std::string(1, kVersionFlag.short_name) + ",--" + std::string(kVersionFlag.long_name),
      std::string(kProgramName) + " " + std::string(kProgramVersion),
      std::string(kVersionFlag.help));

  for (const auto& def : option_table()) {
    CLI::Option* opt = nullptr;
    const std::string help(def.help);
    if (def.kind == OptionKind::Flag) {
      opt = app->add_flag(cli_names(def), help);
      // "--flag=false" must not sneak in a value: flags can only switch something on.
      opt->disable_flag_override();
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      if (!def.env_name.empty()) opt->check(flag_env_value(def.env_name));
    } else {
      opt = app->add_option(cli_names(def), help);
      opt->expected(1);
      if (def.kind == OptionKind::Repeated) {
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
      if (!def.value_name.empty()) {
        const std::string shown = "<" + std::string(def.value_name) + ">";
        opt->option_text(shown);
        opt->type_name(shown);
      }
      if (!def.choices.empty()) opt->check(one_of(def.choices));
      if (std::holds_alternative<std::optional<std::uint16_t> ParsedArgs::*>(def.field)) {
        opt->check(port_number());
      }
    }
    if (!def.env_name.empty()) opt->envname(std::string(def.env_name));
  }
  return app;
}

// Splits every value at |delimiter|, keeping empty pieces. The parser's own delimiter support is
// not used: it drops empty pieces, and a value made only of delimiters then leaves the option
// without a value, so the parser takes the next word (another option, even) as its value.
std::vector<std::string> split_values(const std::vector<std::string>& values, char delimiter) {
  std::vector<std::string> pieces;
  for (const auto& value : values) {
    std::size_t start = 0;
    while (true) {
      const auto at = value.find(delimiter, start);
      pieces.push_back(value.substr(start, at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  return pieces;
}

void store(ParsedArgs& parsed, const OptionDef& def, const std::vector<std::string>& values) {
  std::visit(
      [&](auto member) {
        auto& target = parsed.*member;
        using Target = std::remove_reference_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, bool>) {
          target = values.front() == "true";
        } else if constexpr (std::is_same_v<Target, std::string> ||
                             std::is_same_v<Target, std::optional<std::string>>) {
          target = values.front();
        } else if constexpr (std::is_same_v<Target, std::optional<std::vector<std::string>>>) {
          target = values;
        } else if constexpr (std::is_same_v<Target, std::optional<std::uint16_t>>) {
          target = static_cast<std::uint16_t>(std::stoul(values.front()));  // validated above
        } else if constexpr (std::is_same_v<Target, std::optional<Compress>>) {
          target = parse_compress(values.front());
        } else {
          static_assert(sizeof(Target) == 0, "option field of an unhandled type");
        }
      },
      def.field);
}

}  // namespace

std::variant<ParsedArgs, int> parse_command_line(int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err) {
  auto app = build_command_line();
  // "--name=" means an empty value. The parser would instead take the next argument as the value,
  // so the empty value is handed to it as an argument of its own. CLI11 wants the arguments last
  // first.
  std::vector<std::string> args;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") options_ended = true;
    if (!options_ended && arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      args.emplace_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.emplace_back(arg);
    }
  }
  std::reverse(args.begin(), args.end());
  try {
    app->parse(std::move(args));
  } catch (const CLI::ParseError& error) {
    const int status = app->exit(error, out, err);
    return status == 0 ? 0 : kUsageExitStatus;
  }

  ParsedArgs parsed;
  for (const auto& def : option_table()) {
    const std::string name = def.kind == OptionKind::Positional ? std::string(def.long_name)
                                                                : "--" + std::string(def.long_name);
    const CLI::Option* opt = app->get_option(name);
    if (opt->results().empty()) continue;
    store(parsed, def,
          def.delimiter == '\0' ? opt->results() : split_values(opt->results(), def.delimiter));
  }
  return parsed;
}

std::variant<ParsedArgs, int> parse_command_line(int argc, const char* const* argv) {
  return parse_command_line(argc, argv, std::cout, std::cerr);
}

}  // namespace tovu::args
