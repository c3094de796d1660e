/*
 * Builds the program's manual page in roff from the option table, so its OPTIONS section shows the
 * same spellings, value names, choices and environment variables the command line accepts.
 * roff_text escapes help text and turns `backtick` spans into bold. roff_literal also escapes each
 * hyphen, and bold and italic wrap that literal form. option_entry and builtin_entry each produce
 * one .TP paragraph, and man_page joins them with fixed sections on configuration, socket
 * activation, signals and exit status.
 */
#include <cctype>
#include <string>
#include <string_view>

#include "args/option_table.hpp"
#include "args/options.hpp"

namespace tovu::args {
namespace {

// Help text as roff: backslashes escaped, `quoted` spans in bold, and a leading "." or "'" kept
// from being read as a request.
std::string roff_text(std::string_view text) {
  std::string out;
  // \& is a zero-width escape: help text ".hidden" becomes "\&.hidden", so roff does not treat the
  // line as a request or macro call.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  bool bold = false;
  for (char c : text) {
    if (c == '\\') {
      // A bare backslash would begin a roff escape; \e prints a literal backslash.
      out += "\\e";
    } else if (c == '`') {
      // Each backtick toggles between bold \fB and roman \fR, so "`a` b" becomes "\fBa\fR b".
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else {
      out += c;
    }
  }
  // An odd number of backticks would leave bold on for the rest of the page; closing the font here
  // confines it to this text.
  if (bold) out += "\\fR";
  return out;
}

// An option name or value typed as is: every "-" a minus sign, so it renders and copies as the
// ASCII character rather than a typographic hyphen.
std::string roff_literal(std::string_view text) {
  std::string out;
  // This runs on roff_text's output, whose added escapes contain no hyphen, so only hyphens from
  // the text change: "--port" becomes "\-\-port".
  for (char c : roff_text(text)) {
    if (c == '-') out += '\\';
    out += c;
  }
  return out;
}

// Both bold and italic pass through roff_literal, so the hyphens in option names and value names
// are always escaped.
std::string bold(std::string_view text) { return "\\fB" + roff_literal(text) + "\\fR"; }

std::string italic(std::string_view text) { return "\\fI" + roff_literal(text) + "\\fR"; }

// The .TP entry of one option: its spellings, then its help and what the table says about its
// values and environment variable.
std::string option_entry(const OptionDef& def) {
  std::string tag;
  // A positional option shows only its italic name. Others show "-c, " when there is a short name,
  // then "--config", and then, unless the option is a flag, the italic value name, as in "-c,
  // --config file".
  if (def.kind == OptionKind::Positional) {
    tag = italic(def.long_name);
  } else {
    // A short_name of '\0' means the option has no one-letter spelling.
    if (def.short_name != '\0') tag += bold(std::string{'-', def.short_name}) + ", ";
    tag += bold("--" + std::string(def.long_name));
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + a temporary.
    if (def.kind != OptionKind::Flag) {
      tag += ' ';
      tag += italic(def.value_name);
    }
  }

  std::string entry = ".TP\n" + tag + "\n" + roff_text(def.help) + "\n";
  // Choices are printed in table order and joined by ", ", so --compress gets "One of none, low,
  // medium, high."
  if (!def.choices.empty()) {
    std::string values;
    for (auto choice : def.choices) {
      if (!values.empty()) values += ", ";
      values += bold(choice);
    }
    entry += ".br\nOne of " + values + ".\n";
  }
  if (def.kind == OptionKind::Repeated) {
    entry += ".br\nMay be given more than once";
    // A delimiter of '\0' means no splitting, so --bind mentions splitting at "," and --auth does
    // not; \(lq and \(rq are roff's curly quotes.
    if (def.delimiter != '\0') {
      entry += "; each value is also split at \\(lq" + roff_literal(std::string(1, def.delimiter)) +
               "\\(rq";
    }
    entry += ".\n";
  }
  if (!def.env_name.empty()) {
    entry += ".br\nEnvironment: " + bold(def.env_name);
    // Only flags add the accepted words, since their variable holds true or false instead of a
    // value.
    if (def.kind == OptionKind::Flag) entry += " (" + bold("true") + " or " + bold("false") + ")";
    entry += "\n";
  }
  return entry;
}

std::string builtin_entry(const BuiltinFlag& flag) {
  // The built-in flags are printed with their short name unconditionally, unlike option_entry,
  // which checks for '\0'.
  return ".TP\n" + bold(std::string{'-', flag.short_name}) + ", " +
         bold("--" + std::string(flag.long_name)) + "\n" + roff_text(flag.help) + "\n";
}

}  // namespace

std::string man_page() {
  const std::string name(kProgramName);
  std::string description(kProgramDescription);
  // Lower-cased because it follows "name \- " in the NAME line; an empty description is left
  // alone.
  if (!description.empty()) description.front() = static_cast<char>(std::tolower(description.front()));

  // No date in the heading: the page stays the same from one build of a version to the next.
  std::string page = ".TH TOVU 1 \"\" \"" + name + " " + std::string(kProgramVersion) +
                     "\" \"User Commands\"\n";
  page += ".SH NAME\n" + name + " \\- " + roff_text(description) + "\n";
  page += ".SH SYNOPSIS\n.B " + name + "\n[\\fIOPTIONS\\fR] [\\fIserve\\-path\\fR]\n";

  page += ".SH DESCRIPTION\n";
  page += "\\fB" + name + "\\fR serves a folder, or a single file, over HTTP/1.1 and HTTP/2, plain "
          "or over TLS: to browsers with a built\\-in page, to scripts as raw files and listings, "
          "and to WebDAV clients. It only reads unless options allow more.\n";
  page += ".PP\nSettings come from defaults, then the configuration file, then environment "
          "variables, then the command line, each replacing the one before. A flag can only be "
          "switched on.\n";

  page += ".SH OPTIONS\n";
  // Hidden options are skipped here; the man page test checks that none of them appears in the
  // output.
  for (const auto& def : option_table()) {
    if (!def.hidden) page += option_entry(def);
  }
  // Help and version come last, after every table option.
  page += builtin_entry(kHelpFlag);
  page += builtin_entry(kVersionFlag);

  page += ".SH \"CONFIGURATION FILE\"\n";
  page += "The file named by " + bold("--config") +
          " holds one YAML mapping. Its keys are the long option names without the leading "
          "dashes, for example " + bold("port: 8080") + " or " + bold("allow-upload: true") +
          "; options that may be given more than once take a string or a list of strings. " +
          bold("config") + " and " + bold("completions") + " have no key, and the key " +
          bold("error-page") +
          " names a file whose content answers requests for paths that do not exist. Relative "
          "paths are relative to the working directory.\n";

  page += ".SH \"SOCKET ACTIVATION\"\n";
  page += "Started by a service manager with " + bold("LISTEN_FDS") + " and " + bold("LISTEN_PID") +
          " (systemd's tovu.socket), tovu serves the listening sockets it was handed instead of binding " +
          bold("--bind") + " and " + bold("--port") +
          ". The manager keeps them open, so connections that arrive while tovu restarts wait for the "
          "next process instead of being refused.\n";

  page += ".SH SIGNALS\n";
  page += ".TP\n.B SIGINT\nStops at once; open connections are dropped.\n";
  page += ".TP\n.B SIGTERM\nStops gracefully: no new connections, idle connections closed, "
          "HTTP/2 clients sent GOAWAY, and requests in flight given up to " +
          bold("--shutdown-timeout") +
          " seconds to finish. A second signal during that wait stops at once.\n";

  page += ".TP\n.B SIGHUP\nReloads without a restart: reads the TLS certificate and key again (new "
          "connections use them, open ones keep theirs; a pair that fails to load is logged and the "
          "old one kept) and reopens the log file, so a rotated log is written anew. " +
          bold("systemctl reload tovu") + " sends it.\n";

  page += ".SH \"EXIT STATUS\"\n";
  page += ".TP\n.B 0\nStopped by a signal, or help, version or a completion script printed.\n";
  page += ".TP\n.B 1\nThe server could not start; the reason is on standard error.\n";
  page += ".TP\n.B 2\nThe command line was not understood.\n";

  // The author text goes through roff_text, so a backslash or a leading dot in it is escaped as
  // well.
  page += ".SH AUTHOR\n" + roff_text(kProgramAuthor) + ".\n";
  return page;
}

}  // namespace tovu::args
