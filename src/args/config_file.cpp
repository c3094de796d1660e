/*
 * Reads the YAML config file into Settings. read_config_file reads the bytes, rejects invalid
 * UTF-8 and strips a byte order mark before load_settings parses. load_settings first runs
 * scan_documents, which walks the event stream to catch two reader faults. Then it loads the text
 * as nodes, requires at most one document that is a mapping, rejects repeated keys and sends each
 * known key to its handler in kKeys. Handlers convert the node and store it in the matching
 * Settings field, and unknown keys are ignored. Every problem becomes a LoadFailure with a located
 * message, which read_config_file turns into a StartupError naming the path.
 */
#include "args/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/startup_error.hpp"
#include "util/utf8.hpp"

namespace tovu::args {
namespace fs = std::filesystem;

namespace {

// A problem inside the file; it becomes the cause of "Failed to load config at {}".
struct LoadFailure {
  std::string message;
  // Further causes carried over from a StartupError caught by located(), listed after the message.
  std::vector<std::string> causes;
};

std::string at(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return " at line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

// The message reads "key: problem at line L, column C", with the key part left out when key is
// empty; it always throws.
[[noreturn]] void fail(std::string_view key, std::string_view problem, const YAML::Mark& mark) {
  std::string message;
  if (!key.empty()) {
    message += key;
    message += ": ";
  }
  message += problem;
  message += at(mark);
  throw LoadFailure{std::move(message), {}};
}

// Names the node's kind for "found ..." messages; a scalar is shown with its text, e.g. "string
// `abc`", and an undefined node as "nothing".
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      return "string `" + node.Scalar() + "`";
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

std::string read_text(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into any child process started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category());
    }
    // A read of zero bytes is end of file.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Walks the documents as events, before they are loaded as nodes, for two faults of the reader.
// It takes a quoted scalar that is never closed as running to the end of the file; such a scalar
// is always the last one, so remembering where the last scalar starts is enough to find it. And on
// a token that no document may begin with (a stray ","), it hands out the same empty document
// again and again without reading on, so loading all documents would never end: a document that
// starts where the one before it started is that token.
class DocumentScan : public YAML::EventHandler {
 public:
  // Start of the most recent scalar in any document; scan_documents checks whether it opens a
  // quote that never closes.
  std::optional<YAML::Mark> last_scalar;
  std::optional<YAML::Mark> stuck_at;

  void OnDocumentStart(const YAML::Mark& at) override {
    // A document starting at the same position as the previous one means the reader did not
    // advance; the position is kept so scan_documents can stop the loop.
    if (previous_start_ && previous_start_->pos == at.pos) stuck_at = at;
    previous_start_ = at;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& at, const std::string&, YAML::anchor_t,
                const std::string&) override {
    last_scalar = at;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::optional<YAML::Mark> previous_start_;
};

// Looks for the closing quote after the opening one at |open|: backslash escapes in double quotes
// and doubled quotes in single quotes are skipped, so 'it''s' closes at its last character.
bool quote_closes(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is an escaped quote
      } else {
        return true;
      }
    }
  }
  return false;
}

void scan_documents(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  DocumentScan scan;
  // stuck_at is checked after each document, so a repeated empty document stops the loop at its
  // second appearance.
  while (parser.HandleNextDocument(scan)) {
    if (scan.stuck_at) fail({}, "unexpected token", *scan.stuck_at);
  }
  // No scalar, or a mark with no position, leaves nothing to check.
  if (!scan.last_scalar || scan.last_scalar->pos < 0) return;
  const auto pos = static_cast<std::size_t>(scan.last_scalar->pos);
  // Only a scalar whose first byte is a quote can be an unclosed quoted string; plain scalars are
  // left alone.
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'') && !quote_closes(text, pos)) {
    fail({}, "quoted string is never closed", *scan.last_scalar);
  }
}

// Numbers and booleans are scalars too, so they come back as their text.
std::string to_string_value(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) fail(key, "expected a string, found " + describe(node), node.Mark());
  return node.Scalar();
}

std::optional<fs::path> to_optional_path(const YAML::Node& node, std::string_view key) {
  // A null value, such as a key with nothing after the colon, clears the path instead of failing.
  if (node.IsNull()) return std::nullopt;
  return fs::path(to_string_value(node, key));
}

bool to_bool(const YAML::Node& node, std::string_view key) {
  bool value = false;
  // Accepts whatever spellings yaml-cpp's bool conversion decodes; any other scalar, or a
  // non-scalar, fails.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    fail(key, "expected a boolean, found " + describe(node), node.Mark());
  }
  return value;
}

// Accepts decimal with an optional sign, "0x" hexadecimal and "0o" octal; e.g. "0x1F90" becomes
// 8080.
std::uint16_t to_port(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) fail(key, "expected an integer, found " + describe(node), node.Mark());
  std::string_view text = node.Scalar();
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // A minus sign is honoured only in decimal, and then only so that "-5" is reported as out of
  // range rather than as not an integer.
  const bool negative = text.starts_with('-') && base == 10;
  if (negative) text.remove_prefix(1);
  unsigned long long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Fails on an empty number such as "0x" or on trailing characters; a too-large value still
  // counts as an integer here and is reported as out of range below.
  if (text.empty() || ptr != text.data() + text.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    fail(key, "expected an integer, found " + describe(node), node.Mark());
  }
  // 65535 is the largest port, so "65536" and any overflow both fail with the range message.
  if (negative || ec == std::errc::result_out_of_range || value > 65535) {
    fail(key, "integer `" + node.Scalar() + "` is out of range, expected 0 to 65535", node.Mark());
  }
  return static_cast<std::uint16_t>(value);
}

// A single string or a list of strings; the single string is a list of one.
std::vector<std::string> to_string_list(const YAML::Node& node, std::string_view key) {
  constexpr std::string_view kExpected = "expected string or list of strings, found ";
  // A single scalar is taken as a list of one, so "hidden: a" and "hidden: [a]" load the same.
  if (node.IsScalar()) return {node.Scalar()};
  if (!node.IsSequence()) {
    fail(key, std::string(kExpected) + describe(node), node.Mark());
  }
  std::vector<std::string> values;
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      fail(key, std::string(kExpected) + describe(item), item.Mark());
    }
    values.push_back(item.Scalar());
  }
  return values;
}

Compress to_compress(const YAML::Node& node, std::string_view key) {
  // Only the four level names parse_compress accepts are valid; anything else fails with the list
  // of choices.
  const std::string name = to_string_value(node, key);
  const auto level = parse_compress(name);
  if (!level) {
    fail(key, "invalid value `" + name + "`, expected one of `none`, `low`, `medium`, `high`",
         node.Mark());
  }
  return *level;
}

// Runs a parser from elsewhere; its StartupError becomes a located load failure.
template <typename Parse>
auto located(const YAML::Node& node, std::string_view key, Parse&& parse) {
  // The parser's StartupError message gets the key in front and the node's location after it, and
  // its causes are kept.
  try {
    return parse();
  } catch (const StartupError& error) {
    std::string message = std::string(key) + ": " + error.what() + at(node.Mark());
    throw LoadFailure{std::move(message), error.causes()};
  }
}

using KeyHandler = void (*)(Settings&, const YAML::Node&, std::string_view);

// One instantiation per bool field of Settings, so each table entry needs only the member pointer.
template <bool Settings::*Field>
void bool_key(Settings& settings, const YAML::Node& node, std::string_view key) {
  settings.*Field = to_bool(node, key);
}

template <std::optional<fs::path> Settings::*Field>
void path_key(Settings& settings, const YAML::Node& node, std::string_view key) {
  settings.*Field = to_optional_path(node, key);
}

// Maps each setting name to its handler; lookup is a linear search, and the written size must be
// raised with every added key.
const std::array<std::pair<std::string_view, KeyHandler>, 29> kKeys{{
    {"serve-path", [](Settings& s, const YAML::Node& n,
                      std::string_view k) { s.serve_path = to_string_value(n, k); }},
    {"bind",
     [](Settings& s, const YAML::Node& n, std::string_view k) {
       // The values are checked to be strings first, so shape errors and bad addresses get
       // distinct messages.
       const auto values = to_string_list(n, k);
       s.bind_addrs = located(n, k, [&] { return parse_bind_addrs(values); });
     }},
    {"port", [](Settings& s, const YAML::Node& n, std::string_view k) { s.port = to_port(n, k); }},
    {"path-prefix", [](Settings& s, const YAML::Node& n,
                       std::string_view k) { s.path_prefix = to_string_value(n, k); }},
    {"hidden",
     [](Settings& s, const YAML::Node& n, std::string_view k) { s.hidden = to_string_list(n, k); }},
    {"auth",
     [](Settings& s, const YAML::Node& n, std::string_view k) {
       const auto rules = to_string_list(n, k);
       s.auth_rules = located(n, k, [&] { return auth::parse_rules(rules); });
     }},
    {"allow-all", bool_key<&Settings::allow_all>},
    {"allow-upload", bool_key<&Settings::allow_upload>},
    {"allow-delete", bool_key<&Settings::allow_delete>},
    {"allow-search", bool_key<&Settings::allow_search>},
    {"allow-symlink", bool_key<&Settings::allow_symlink>},
    {"allow-archive", bool_key<&Settings::allow_archive>},
    {"allow-hash", bool_key<&Settings::allow_hash>},
    {"render-index", bool_key<&Settings::render_index>},
    {"render-spa", bool_key<&Settings::render_spa>},
    {"render-try-index", bool_key<&Settings::render_try_index>},
    {"enable-cors", bool_key<&Settings::enable_cors>},
    {"no-fsync", bool_key<&Settings::no_fsync>},
    {"assets", path_key<&Settings::assets>},
    {"error-page", path_key<&Settings::error_page>},
    {"log-format",
     [](Settings& s, const YAML::Node& n, std::string_view k) {
       const auto text = to_string_value(n, k);
       s.log_format = located(n, k, [&] { return http_logger::parse_log_format(text); });
     }},
    {"log-file", path_key<&Settings::log_file>},
    {"compress",
     [](Settings& s, const YAML::Node& n, std::string_view k) { s.compress = to_compress(n, k); }},
    {"tls-cert", path_key<&Settings::tls_cert>},
    {"tls-key", path_key<&Settings::tls_key>},
    {"nonce-secret-file", path_key<&Settings::nonce_secret_file>},
    {"trusted-proxy",
     [](Settings& s, const YAML::Node& n, std::string_view k) {
       // Each entry may list several ranges, as the option's value does.
       std::vector<std::string> values;
       for (const auto& entry : to_string_list(n, k)) {
         for (std::size_t start = 0;;) {
           const auto comma = entry.find(',', start);
           values.push_back(entry.substr(start, comma - start));
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
       }
       std::string invalid;
       // On failure parse leaves a rejected range in |invalid| for the message.
       auto proxies = TrustedProxies::parse(values, invalid);
       if (!proxies) fail(k, "invalid address range `" + invalid + "`", n.Mark());
       s.trusted_proxies = std::move(*proxies);
     }},
    {"metrics", bool_key<&Settings::metrics>},
    {"shutdown-timeout",
     [](Settings& s, const YAML::Node& n, std::string_view k) {
       // A non-scalar never reaches parse_seconds and fails with the same message as a bad number.
       const auto seconds = n.IsScalar() ? parse_seconds(n.Scalar()) : std::nullopt;
       if (!seconds) fail(k, "expected whole seconds from 0 to 86400, found " + describe(n), n.Mark());
       s.shutdown_timeout = *seconds;
     }},
}};

Settings load_settings(const std::string& text) {
  Settings settings;
  // Default addresses are set first so a "bind" key replaces them and a file without one keeps
  // them.
  settings.bind_addrs = default_bind_addrs();

  std::vector<YAML::Node> documents;
  try {
    // The scan runs before LoadAll because LoadAll would never return on the token that makes the
    // reader repeat an empty document.
    scan_documents(text);
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& error) {
    // Parser errors keep their own message and gain the location from the exception's mark.
    throw LoadFailure{error.msg + at(error.mark), {}};
  }
  if (documents.size() > 1) {
    // Everything must sit in the first document; the error points at where the second one starts.
    fail({}, "the file holds a second YAML document", documents[1].Mark());
  }
  // An empty file, or one whose document is null, yields the defaults.
  if (documents.empty() || documents[0].IsNull()) return settings;
  const YAML::Node& root = documents[0];
  if (!root.IsMap()) {
    fail({}, "expected a mapping of settings, found " + describe(root), root.Mark());
  }

  std::set<std::string> seen;
  for (const auto& entry : root) {
    // Keys that are not plain strings name no setting: they are skipped like any unknown key.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // Repeats are caught for every string key, known or not, before the table is searched.
    if (!seen.insert(key).second) fail({}, "duplicate key `" + key + "`", entry.first.Mark());
    for (const auto& [name, handle] : kKeys) {
      if (name == key) {
        // The table's own name is passed as the key used in error messages.
        handle(settings, entry.second, name);
        break;
      }
    }
  }
  return settings;
}

}  // namespace

Settings read_config_file(const fs::path& path) {
  const std::string shown = path.string();
  std::string text;
  try {
    text = read_text(path);
  } catch (const std::system_error& error) {
    throw StartupError("Failed to read config at " + shown,
                       std::vector<std::string>{error.code().message()});
  }
  // UTF-8 is checked on the raw bytes, before the byte order mark is removed.
  if (!is_valid_utf8(text)) {
    throw StartupError("Failed to read config at " + shown,
                       std::vector<std::string>{"the file is not valid UTF-8 text"});
  }
  // Marks count bytes after the byte order mark, so positions line up only without it.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  try {
    return load_settings(text);
  } catch (const LoadFailure& failure) {
    // The located message comes first, followed by any causes it carried.
    std::vector<std::string> causes{failure.message};
    causes.insert(causes.end(), failure.causes.begin(), failure.causes.end());
    throw StartupError("Failed to load config at " + shown, std::move(causes));
  }
}

}  // namespace tovu::args
