/*
 * Builds shell completion scripts for the tovu command from the option table. entries() flattens
 * the table into one list: it drops the positional argument and appends the parser's built-in help
 * and version flags. Each per-shell generator walks that list once. It sorts value-taking options
 * into those with fixed choices, those with a path hint and plain ones, and writes shell code that
 * completes option names when the current word starts with "-" and otherwise looks at the previous
 * word to complete that option's value. Hidden options are never offered as names, but bash,
 * elvish and PowerShell still treat them as value-taking, so their values get no choices.
 * completion_script picks the generator by shell name.
 */
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "args/option_table.hpp"
#include "args/options.hpp"

namespace tovu::args {
namespace {

// One option as the completion scripts see it.
struct Entry {
  char short_name;
  std::string_view long_name;
  std::string_view help;
  std::string_view value_name;  // empty for flags
  bool repeated;
  // Empty when the value is free-form; when non-empty, every generator offers these words in
  // preference to any path hint.
  std::span<const std::string_view> choices;
  // Consulted only when choices is empty: file-like hints complete file names, DirPath completes
  // directories, None completes nothing.
  ValueHint hint;
  // Hidden options are left out of the offered names, yet their values are still recognised after
  // them.
  bool hidden;

  // entries() clears value_name for Flag options, so this test alone separates flags from
  // value-taking options, even if the table gives a flag a value name.
  bool takes_value() const { return !value_name.empty(); }
};

// Order matters only for output order: table options first, then help and version, which are not
// in the table and so are added by hand.
std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (const auto& def : option_table()) {
    if (def.kind == OptionKind::Positional) continue;
    // The positional argument is skipped here; zsh reaches it separately through positional().
    out.push_back({def.short_name, def.long_name, def.help,
                   def.kind == OptionKind::Flag ? std::string_view{} : def.value_name,
                   def.kind == OptionKind::Repeated, def.choices, def.hint, def.hidden});
  }
  // The built-in flags take no value, are never hidden and are not repeated, so zsh marks them as
  // excluding everything else.
  for (const auto& flag : {kHelpFlag, kVersionFlag}) {
    out.push_back(
        {flag.short_name, flag.long_name, flag.help, {}, false, {}, ValueHint::None, false});
  }
  return out;
}

// Returns the first positional definition; a table without one raises logic_error, which
// zsh_script would propagate.
const OptionDef& positional() {
  for (const auto& def : option_table()) {
    if (def.kind == OptionKind::Positional) return def;
  }
  throw std::logic_error("option table without positional argument");
}

// Builds the two-character spelling, e.g. 'c' becomes "-c"; callers must first check that
// short_name is not '\0'.
std::string short_flag(const Entry& entry) { return {'-', entry.short_name}; }
std::string long_flag(const Entry& entry) { return "--" + std::string(entry.long_name); }

// Every spelling of |entry|, short first.
std::vector<std::string> spellings(const Entry& entry) {
  std::vector<std::string> out;
  // A '\0' short name means the option has only its long spelling.
  if (entry.short_name != '\0') out.push_back(short_flag(entry));
  out.push_back(long_flag(entry));
  return out;
}

// E.g. {"-c", "--config"} with "|" gives "-c|--config"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Copies the views into strings so both overloads share one loop.
std::string join(std::span<const std::string_view> items, std::string_view separator) {
  return join(std::vector<std::string>(items.begin(), items.end()), separator);
}

// Text between single quotes where a quote is written as |quote_escape| (sh, zsh) or doubled.
std::string single_quoted(std::string_view text, std::string_view quote_escape) {
  // With "''" as the escape, "it's" becomes 'it''s', the form elvish and PowerShell read as a
  // literal quote.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += quote_escape;
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Writes a bash function _tovu that reads COMP_WORDS and COMP_CWORD and fills COMPREPLY, plus the
// complete line that binds it to tovu.
std::string bash_script() {
  // Every visible spelling, offered as a word list when the current word starts with "-".
  std::vector<std::string> offered;
  // One case arm per value-taking option with choices or a path hint, keyed on the previous word.
  std::string cases;
  // Patterns of options whose value must complete to nothing: hidden ones and those with no
  // choices and no hint.
  std::vector<std::string> plain_values;
  for (const auto& entry : entries()) {
    if (!entry.hidden) {
      for (auto& name : spellings(entry)) offered.push_back(name);
    }
    // Flags need no arm: the word after them is completed like any other.
    if (!entry.takes_value()) continue;
    // Bash case patterns take alternatives separated by "|", so one arm covers both spellings.
    const std::string pattern = join(spellings(entry), "|");
    // Without an arm, a hidden option's value would fall through to the file-name fallback at the
    // end of the function.
    if (entry.hidden) {
      plain_values.push_back(pattern);
    } else if (!entry.choices.empty()) {
      cases += "        " + pattern + ")\n";
      cases += "            mapfile -t COMPREPLY < <(compgen -W \"" + join(entry.choices, " ") +
               "\" -- \"${cur}\")\n";
      cases += "            return 0\n            ;;\n";
    } else if (entry.hint == ValueHint::FilePath || entry.hint == ValueHint::AnyPath) {
      cases += "        " + pattern + ")\n";
      cases += "            compopt -o filenames 2>/dev/null\n";
      cases += "            mapfile -t COMPREPLY < <(compgen -f -- \"${cur}\")\n";
      cases += "            return 0\n            ;;\n";
    } else if (entry.hint == ValueHint::DirPath) {
      cases += "        " + pattern + ")\n";
      cases += "            compopt -o filenames 2>/dev/null\n";
      cases += "            mapfile -t COMPREPLY < <(compgen -d -- \"${cur}\")\n";
      cases += "            return 0\n            ;;\n";
    } else {
      plain_values.push_back(pattern);
    }
  }
  // All plain options share one arm that empties COMPREPLY; it is written only when there is at
  // least one pattern, so the arm never lacks one.
  if (!plain_values.empty()) {
    cases += "        " + join(plain_values, "|") + ")\n";
    cases += "            COMPREPLY=()\n            return 0\n            ;;\n";
  }

  std::string script;
  script += "_tovu() {\n";
  script += "    local cur prev\n";
  script += "    COMPREPLY=()\n";
  script += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  script += "    prev=\"\"\n";
  script += "    if (( COMP_CWORD > 0 )); then\n";
  script += "        prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  script += "    fi\n";
  script += "    # bash splits \"--option=value\" at the \"=\".\n";
  // For "--compress=" bash yields the words "--compress", "=" and "", so a cur of "=" means the
  // value is still empty, and a prev of "=" means the option sits two words back.
  script += "    if [[ \"${cur}\" == \"=\" ]]; then\n";
  script += "        cur=\"\"\n";
  script += "    elif [[ \"${prev}\" == \"=\" ]] && (( COMP_CWORD > 1 )); then\n";
  script += "        prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n";
  script += "    fi\n";
  // A matching arm returns, so the option-name and file fallbacks below run only when the previous
  // word takes no known value.
  script += "    case \"${prev}\" in\n";
  script += cases;
  script += "    esac\n";
  script += "    if [[ \"${cur}\" == -* ]]; then\n";
  script +=
      "        mapfile -t COMPREPLY < <(compgen -W \"" + join(offered, " ") + "\" -- \"${cur}\")\n";
  script += "        return 0\n";
  script += "    fi\n";
  // Anything else is the positional argument and completes to file names.
  script += "    compopt -o filenames 2>/dev/null\n";
  script += "    mapfile -t COMPREPLY < <(compgen -f -- \"${cur}\")\n";
  script += "    return 0\n";
  script += "}\n\n";
  // -o default lets bash fall back to its own completion when the function offers nothing.
  script += "complete -F _tovu -o bashdefault -o default tovu\n";
  return script;
}

// An _arguments description or message inside single quotes: brackets and colons end fields
// unless escaped.
std::string zsh_escape(std::string_view text) {
  // A quote closes the string, inserts an escaped quote and reopens it; the listed characters get
  // a backslash, so "a:b" becomes "a\:b" and cannot end a field.
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    if (c == '\\' || c == '[' || c == ']' || c == ':' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// Produces the action part of an _arguments spec: "(none low medium high)" for choices, _files for
// file hints, "_files -/" for directories, and otherwise a single space, which _arguments reads as
// show the message and complete nothing.
std::string zsh_action(const Entry& entry) {
  if (!entry.choices.empty()) return "(" + join(entry.choices, " ") + ")";
  switch (entry.hint) {
    case ValueHint::FilePath:
    case ValueHint::AnyPath:
      return "_files";
    case ValueHint::DirPath:
      return "_files -/";
    case ValueHint::None:
      break;
  }
  return " ";
}

// Writes a #compdef function that calls _arguments with one spec per visible option and a final
// spec for the positional argument.
std::string zsh_script() {
  std::string arguments;
  for (const auto& entry : entries()) {
    if (entry.hidden) continue;
    const auto names = spellings(entry);
    const bool builtin =
        entry.long_name == kHelpFlag.long_name || entry.long_name == kVersionFlag.long_name;
    std::string exclusion;
    if (builtin) {
      // After help or version, no other option ("-") and no further argument ("*") is offered.
      exclusion = "'(- *)'";
    } else if (!entry.repeated) {
      // A non-repeated option excludes its own spellings, so it is not offered again once used.
      exclusion = "'(" + join(names, " ") + ")'";
    } else {
      // A leading "*" lets a repeated option appear any number of times.
      exclusion = "'*'";
    }
    std::vector<std::string> forms;
    for (const auto& name : names) {
      if (!entry.takes_value()) {
        forms.push_back(name);
      } else {
        // A two-character spelling such as "-c" gets "+" (value attached or in the next word); a
        // long one gets "=" (value after "=" or in the next word).
        forms.push_back(name + (name.size() == 2 ? "+" : "="));
      }
    }
    std::string line = "        " + exclusion;
    // Two spellings become a brace group such as {-c+,--config=}, which zsh expands into one spec
    // per spelling sharing the exclusion and description.
    line += forms.size() == 1 ? forms[0] : "{" + join(forms, ",") + "}";
    line += "'[" + zsh_escape(entry.help) + "]";
    if (entry.takes_value()) {
      line += ":" + zsh_escape(entry.value_name) + ":" + zsh_action(entry);
    }
    line += "'\n";
    arguments += line;
  }
  // The double colon marks the positional argument as optional; its message joins the long name
  // and help with " -- ".
  const auto& pos = positional();
  arguments +=
      "        '::" + zsh_escape(pos.long_name) + " -- " + zsh_escape(pos.help) + ":_files'\n";

  std::string script = "#compdef tovu\n\n";
  script += "_tovu() {\n";
  script += "    local -a arguments\n";
  script += "    arguments=(\n" + arguments + "    )\n";
  // -s allows bundled single-letter options and -S stops option completion after "--".
  script += "    _arguments -s -S $arguments\n";
  script += "}\n\n";
  // When compinit autoloads the file, funcstack[1] is _tovu and completion runs directly; when the
  // file is sourced instead, it only registers the function with compdef.
  script += "if [ \"$funcstack[1]\" = \"_tovu\" ]; then\n";
  script += "    _tovu \"$@\"\n";
  script += "else\n";
  script += "    compdef _tovu tovu\n";
  script += "fi\n";
  return script;
}

// Fish single quotes treat only backslash and quote specially, so each gets a backslash: "it's"
// becomes 'it\'s'.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Writes one "complete -c tovu" line per visible option; fish pairs short and long spellings
// itself, so one line covers both.
std::string fish_script() {
  std::string script;
  for (const auto& entry : entries()) {
    if (entry.hidden) continue;
    std::string line = "complete -c tovu";
    if (entry.short_name != '\0') line += std::string(" -s ") + entry.short_name;
    line += " -l " + std::string(entry.long_name);
    line += " -d " + fish_quote(entry.help);
    if (entry.takes_value()) {
      if (!entry.choices.empty()) {
        // -x requires a value and turns off file completion, and -a supplies the choices as a
        // space-separated word list.
        line += " -x -a " + fish_quote(join(entry.choices, " "));
      } else if (entry.hint == ValueHint::DirPath) {
        line += " -x -a '(__fish_complete_directories)'";
      } else if (entry.hint == ValueHint::FilePath || entry.hint == ValueHint::AnyPath) {
        // -r requires a value and -F forces file-name completion for it.
        line += " -r -F";
      } else {
        // A value is required but nothing is suggested for it.
        line += " -x";
      }
    }
    script += line + "\n";
  }
  return script;
}

// Builds an elvish list literal such as ['-c' '--config'], with quotes inside items doubled.
std::string elvish_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += single_quoted(items[i], "''");
  }
  return out + "]";
}

// Writes an arg-completer that receives all words typed so far and decides from the previous word:
// choices, file names, nothing, option names when the current word starts with "-", or file names.
std::string elvish_script() {
  std::vector<std::string> offered, path_options, plain_options;
  std::string choice_map;
  for (const auto& entry : entries()) {
    const auto names = spellings(entry);
    // Hidden spellings stay out of the offered names but are still sorted below, so their values
    // complete to nothing.
    if (!entry.hidden) offered.insert(offered.end(), names.begin(), names.end());
    if (!entry.takes_value()) continue;
    for (const auto& name : names) {
      if (entry.hidden) {
        plain_options.push_back(name);
      } else if (!entry.choices.empty()) {
        // Each spelling becomes its own map entry, e.g. &'--compress'=['none' 'low' 'medium'
        // 'high'].
        choice_map +=
            " &" + single_quoted(name, "''") + "=" +
            elvish_list(std::vector<std::string>(entry.choices.begin(), entry.choices.end()));
      } else if (entry.hint != ValueHint::None) {
        path_options.push_back(name);
      } else {
        plain_options.push_back(name);
      }
    }
  }
  std::string script = "use str\n\n";
  script += "set edit:completion:arg-completer[tovu] = {|@words|\n";
  script += "    var choices = [" + choice_map + " ]\n";
  script += "    var paths = " + elvish_list(path_options) + "\n";
  script += "    var plain = " + elvish_list(plain_options) + "\n";
  script += "    var options = " + elvish_list(offered) + "\n";
  script += "    var cur = $words[-1]\n";
  script += "    var prev = ''\n";
  // The first word is the command, so a previous word exists only when more than two words are
  // present; otherwise prev stays '' and matches no option.
  script += "    if (> (count $words) 2) {\n";
  script += "        set prev = $words[-2]\n";
  script += "    }\n";
  script += "    if (has-key $choices $prev) {\n";
  script += "        all $choices[$prev]\n";
  script += "    } elif (has-value $paths $prev) {\n";
  script += "        edit:complete-filename $cur\n";
  // The empty branch outputs nothing for options whose values cannot be guessed.
  script += "    } elif (has-value $plain $prev) {\n";
  script += "    } elif (str:has-prefix $cur -) {\n";
  script += "        all $options\n";
  script += "    } else {\n";
  script += "        edit:complete-filename $cur\n";
  script += "    }\n";
  script += "}\n";
  return script;
}

// Writes a Register-ArgumentCompleter block: a CompletionResult per visible spelling, a table of
// choices per spelling, and the list of all value-taking spellings.
std::string powershell_script() {
  std::string results;
  std::string values;
  std::vector<std::string> value_options;
  for (const auto& entry : entries()) {
    for (const auto& name : spellings(entry)) {
      if (!entry.hidden) {
        results += "        [CompletionResult]::new(" + single_quoted(name, "''") + ", " +
                   single_quoted(name, "''") + ", [CompletionResultType]::ParameterName, " +
                   single_quoted(entry.help, "''") + ")\n";
      }
      if (entry.takes_value()) {
        // Hidden value options are listed as well, so the word after them is not completed as an
        // option name.
        value_options.push_back(single_quoted(name, "''"));
        if (!entry.hidden && !entry.choices.empty()) {
          std::vector<std::string> quoted;
          for (auto choice : entry.choices) quoted.push_back(single_quoted(choice, "''"));
          values += "        " + single_quoted(name, "''") + " = @(" + join(quoted, ", ") + ")\n";
        }
      }
    }
  }
  std::string script;
  script += "using namespace System.Management.Automation\n";
  script += "using namespace System.Management.Automation.Language\n\n";
  script += "Register-ArgumentCompleter -Native -CommandName 'tovu' -ScriptBlock {\n";
  script += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Collects the text of every command element that ends at or before the cursor, the command name
  // included.
  script += "    $before = @($commandAst.CommandElements | Where-Object {\n";
  script += "        $_.Extent.EndOffset -le $cursorPosition\n";
  script += "    } | ForEach-Object { $_.Extent.Text })\n";
  // A non-empty word being completed is itself among those elements, so it is dropped to leave the
  // previous word last.
  script += "    if ($wordToComplete -ne '' -and $before.Count -gt 0) {\n";
  script += "        $before = @($before | Select-Object -SkipLast 1)\n";
  script += "    }\n";
  script += "    $prev = ''\n";
  // With one element left it is the command name, so prev stays '' and matches no option.
  script += "    if ($before.Count -gt 1) { $prev = $before[-1] }\n\n";
  script += "    $choices = @{\n" + values + "    }\n";
  script += "    $valueOptions = @(" + join(value_options, ", ") + ")\n";
  script += "    if ($choices.ContainsKey($prev)) {\n";
  script +=
      "        $choices[$prev] | Where-Object { $_ -clike \"$wordToComplete*\" } | ForEach-Object "
      "{\n";
  script +=
      "            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)\n";
  script += "        }\n";
  script += "        return\n";
  script += "    }\n";
  script += "    # Nothing returned: PowerShell falls back to completing paths.\n";
  script += "    if ($valueOptions -ccontains $prev) { return }\n";
  script += "    if (-not $wordToComplete.StartsWith('-')) { return }\n\n";
  script += "    $completions = @(\n" + results + "    )\n";
  // -clike with a trailing "*" keeps only names that start with the typed word, case-sensitively.
  script += "    $completions | Where-Object { $_.CompletionText -clike \"$wordToComplete*\" }\n";
  script += "}\n";
  return script;
}

}  // namespace

// Shell names are matched exactly and case-sensitively; any other name throws invalid_argument.
std::string completion_script(std::string_view shell) {
  if (shell == "bash") return bash_script();
  if (shell == "zsh") return zsh_script();
  if (shell == "fish") return fish_script();
  if (shell == "elvish") return elvish_script();
  if (shell == "powershell") return powershell_script();
  throw std::invalid_argument("no completion script for shell " + std::string(shell));
}

}  // namespace tovu::args
