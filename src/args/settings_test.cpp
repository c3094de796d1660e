/*
 * Checks the parsing helpers of the settings header and the way resolve_settings merges defaults,
 * a YAML config file and ParsedArgs into one Settings record. Failures are compared by exact
 * message through error_of, which turns a thrown StartupError into its text. ResolveSettingsTest
 * gives each case a fresh temporary tree with a canonical root, so resolved absolute paths compare
 * directly. ScopedCwd sets the process-wide working directory only for cases that hand in relative
 * paths, and restores it when its block ends. Config files are written with TempDir::write and
 * named through ParsedArgs::config.
 */
#include "args/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "args/options.hpp"
#include "args/test_support.hpp"
#include "util/startup_error.hpp"

namespace tovu::args {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::TempDir;
using Strings = std::vector<std::string>;

// The message of the StartupError that |fn| throws, or "" when it throws none.
template <typename Fn>
std::string error_of(Fn&& fn) {
  // Only StartupError is caught: any other exception escapes and fails the test, so a wrong
  // exception type is never mistaken for a clean run.
  try {
    fn();
  } catch (const StartupError& error) {
    return error.what();
  }
  // The empty string doubles as "nothing thrown"; every message the tests expect is non-empty, so
  // the two cannot be confused.
  return {};
}

TEST(BindAddrTest, ParsesIpAddressesAndNothingElse) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // Printed forms are lower case, and only the longest run of two or more zero groups collapses to
  // "::". For example, "2001:0:0:1:0:0:0:1" has runs of two and three zero groups, so the
  // three-group run goes. A dotted tail after "::" and no "ffff" prints as hex groups: 1.2 becomes
  // 0102, shown as "102", and 3.4 becomes "304". Zone ids, names, ports, brackets, three-part or
  // out-of-range quads, leading zeros, spaces and paths are all refused.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer zero run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // on a tie the first one
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%lo", nullptr},
      {"localhost", nullptr},
      {"127.0.0.1:80", nullptr},
      {"[::1]", nullptr},
      {"1.2.3", nullptr},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"/run/tovu.sock", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = BindAddr::parse(c.text);
    ASSERT_EQ(addr.has_value(), c.canonical != nullptr);
    if (addr) {
      EXPECT_EQ(addr->to_string(), c.canonical);
    }
  }
  // The view is 12 bytes long with a NUL in the middle, so the parser must read the whole view
  // rather than stop at the NUL as a C string would.
  EXPECT_FALSE(BindAddr::parse(std::string_view("1.2.3.4\0junk", 12)));
}

TEST(BindAddrTest, OrdersIpv4BeforeIpv6ThenNumerically) {
  std::vector<BindAddr> addrs;
  for (const char* text : {"::1", "10.0.0.2", "::", "9.255.255.255", "10.0.0.10", "0.0.0.0"}) {
    addrs.push_back(*BindAddr::parse(text));
  }
  std::sort(addrs.begin(), addrs.end());
  Strings sorted;
  for (const auto& addr : addrs) sorted.push_back(addr.to_string());
  EXPECT_EQ(sorted, (Strings{"0.0.0.0", "9.255.255.255", "10.0.0.2", "10.0.0.10", "::", "::1"}));
}

TEST(BindAddrTest, Unspecified) {
  EXPECT_TRUE(BindAddr::parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(BindAddr::parse("::")->is_unspecified());
  EXPECT_FALSE(BindAddr::parse("0.0.0.1")->is_unspecified());
  EXPECT_FALSE(BindAddr::parse("::1")->is_unspecified());
  EXPECT_FALSE(BindAddr::parse("::ffff:0.0.0.0")->is_unspecified());
}

TEST(BindAddrTest, ParseBindAddrsNamesEveryInvalidValue) {
  // The message joins only the refused strings with commas, in input order; valid entries are left
  // out of it.
  EXPECT_EQ(error_of([] { parse_bind_addrs({"localhost"}); }), "Invalid bind address `localhost`");
  EXPECT_EQ(error_of([] {
              parse_bind_addrs({"a", "127.0.0.1", "b"});
            }),
            "Invalid bind address `a,b`");
  // No sorting and no removal of duplicates: the same address twice gives two entries.
  const auto addrs = parse_bind_addrs({"::1", "127.0.0.1", "::1"});
  ASSERT_EQ(addrs.size(), 3u);  // input order, duplicates kept
  EXPECT_EQ(addrs[0].to_string(), "::1");
  EXPECT_EQ(addrs[1].to_string(), "127.0.0.1");
  EXPECT_EQ(addrs[2], addrs[0]);
  EXPECT_TRUE(parse_bind_addrs({}).empty());
}

TEST(BindAddrTest, DefaultsListIpv4First) {
  const auto addrs = default_bind_addrs();
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(addrs[0].to_string(), "0.0.0.0");
  // The second, IPv6 entry depends on the host, so the test accepts a list of one or two.
  if (addrs.size() > 1) {
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(addrs[1].to_string(), "::");
  }
}

TEST(CompressTest, NamesRoundTrip) {
  for (auto level : {Compress::None, Compress::Low, Compress::Medium, Compress::High}) {
    EXPECT_EQ(parse_compress(compress_name(level)), level);
  }
  EXPECT_FALSE(parse_compress("fast"));
  // Names are matched case-sensitively.
  EXPECT_FALSE(parse_compress("Low"));
}

TEST(TimeoutsTest, ThreeWholeSecondCounts) {
  const auto t = parse_timeouts("5,7,9");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->head, 5u);
  EXPECT_EQ(t->idle, 7u);
  EXPECT_EQ(t->stall, 9u);
  // Refused: the wrong number of fields, an empty field, zero (the lower bound here is 1),
  // anything above 86400, a unit suffix, a leading space and a sign.
  for (const char* bad : {"", "5,7", "5,7,9,1", "5,,9", "0,7,9", "5,7,86401", "5,7,9s", " 5,7,9", "-1,7,9"}) {
    EXPECT_FALSE(parse_timeouts(bad)) << bad;
  }
  // Unlike a single timeout, a lone seconds value may be 0.
  EXPECT_EQ(parse_seconds("0"), 0u);
  EXPECT_EQ(parse_seconds("86400"), 86400u);
  for (const char* bad : {"", "86401", "-1", "10s", "1.5", " 1"}) EXPECT_FALSE(parse_seconds(bad)) << bad;
}

TEST(SanitizePathTest, CanonicalAbsoluteOrTheSuppliedPathInTheError) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink(dir.path() / "a" / "b", dir.path() / "link");
  ScopedCwd cwd(dir.path());
  // The temporary directory may itself sit behind a symlink, and sanitize_path returns canonical
  // paths, so expectations are built from the canonical root.
  const fs::path real = fs::canonical(dir.path());

  // "." and ".." are resolved and the symlink is followed to its target. An absolute path that is
  // already canonical comes back unchanged.
  EXPECT_EQ(sanitize_path("a/./b/.."), real / "a");
  EXPECT_EQ(sanitize_path("link"), real / "a" / "b");
  EXPECT_EQ(sanitize_path(real / "a"), real / "a");
  // The message quotes the path as supplied (relative here), not an absolute form.
  EXPECT_EQ(error_of([] { sanitize_path("nope/x"); }), "Path `nope/x` doesn't exist");
  EXPECT_EQ(error_of([] { sanitize_path(""); }), "Path `` doesn't exist");
}

class ResolveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical for the same reason as in the sanitize test: resolved serve paths are canonical.
    root_ = fs::canonical(dir_.path());
    fs::create_directory(root_ / "srv");
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(ResolveSettingsTest, DefaultsWithNothingGiven) {
  ScopedCwd cwd(root_);
  // With nothing given, the serve path "." resolves to the working directory set just above.
  const Settings settings = resolve_settings(ParsedArgs{});
  EXPECT_EQ(settings.serve_path, root_);
  EXPECT_FALSE(settings.path_is_file);
  EXPECT_EQ(settings.port, 5000);
  EXPECT_EQ(settings.bind_addrs, default_bind_addrs());
  EXPECT_EQ(settings.path_prefix, "");
  EXPECT_EQ(settings.uri_prefix, "/");
  EXPECT_EQ(settings.compress, Compress::Low);
  EXPECT_TRUE(settings.auth_rules.no_rules);
  EXPECT_EQ(settings.log_format, http_logger::default_log_format());
  EXPECT_FALSE(settings.allow_all || settings.allow_upload || settings.allow_delete ||
               settings.allow_search || settings.allow_symlink || settings.allow_archive ||
               settings.allow_hash || settings.render_index || settings.render_spa ||
               settings.render_try_index || settings.enable_cors || settings.no_fsync);
  EXPECT_FALSE(settings.assets || settings.error_page || settings.log_file || settings.tls_cert ||
               settings.tls_key);
}

TEST_F(ResolveSettingsTest, PathPrefixIsTrimmedAndEncoded) {
  struct Case {
    const char* given;
    const char* path_prefix;
    const char* uri_prefix;
  };
  // The prefix loses its slashes at both ends but keeps inner ones. The URI form is "/" plus the
  // percent-encoded prefix plus "/", or just "/" when the prefix is empty. For example, "//a//b//"
  // becomes "a//b" and "/a//b/", and "my docs" becomes "/my%20docs/".
  const Case cases[] = {
      {"/files/2024/", "files/2024", "/files/2024/"},
      {"files", "files", "/files/"},
      {"///", "", "/"},
      {"", "", "/"},
      {"my docs", "my docs", "/my%20docs/"},
      {"//a//b//", "a//b", "/a//b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ParsedArgs args;
    args.serve_path = root_.string();
    args.path_prefix = c.given;
    const Settings settings = resolve_settings(args);
    EXPECT_EQ(settings.path_prefix, c.path_prefix);
    EXPECT_EQ(settings.uri_prefix, c.uri_prefix);
  }
}

// allow_all sets upload, delete, search, symlink, archive and hash, and leaves the render and CORS
// flags alone.
TEST_F(ResolveSettingsTest, AllowAllGrantsTheSixPermissionsOnly) {
  ParsedArgs args;
  args.serve_path = root_.string();
  args.allow_all = true;
  const Settings settings = resolve_settings(args);
  EXPECT_TRUE(settings.allow_all && settings.allow_upload && settings.allow_delete &&
              settings.allow_search && settings.allow_symlink && settings.allow_archive &&
              settings.allow_hash);
  EXPECT_FALSE(settings.render_index || settings.render_try_index || settings.render_spa ||
               settings.enable_cors);
}

TEST_F(ResolveSettingsTest, EachFlagSetsItsOwnField) {
  ParsedArgs args;
  args.serve_path = root_.string();
  args.allow_search = true;
  args.render_try_index = true;
  args.enable_cors = true;
  const Settings settings = resolve_settings(args);
  EXPECT_TRUE(settings.allow_search && settings.render_try_index && settings.enable_cors);
  EXPECT_FALSE(settings.allow_upload || settings.allow_all || settings.render_index ||
               settings.render_spa);
}

TEST_F(ResolveSettingsTest, ServePath) {
  // A regular file may be served: path_is_file is set and the path stays the file's own.
  dir_.write("srv/file.txt", "x");
  ParsedArgs args;
  args.serve_path = (root_ / "srv" / "file.txt").string();
  Settings settings = resolve_settings(args);
  EXPECT_TRUE(settings.path_is_file);
  EXPECT_EQ(settings.serve_path, root_ / "srv" / "file.txt");

  // The working directory changes only after the absolute case, because the next serve path is
  // relative.
  ScopedCwd cwd(root_);
  args.serve_path = "srv/missing";
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Path `srv/missing` doesn't exist");
}

TEST_F(ResolveSettingsTest, TlsNeedsBothHalves) {
  ParsedArgs args;
  args.serve_path = root_.string();
  args.tls_cert = "cert.pem";
  // Either half alone is refused, naming the half that is missing. Once both are set, the paths
  // are kept as given, without resolving or checking them.
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "No tls-key set");
  args.tls_cert.reset();
  args.tls_key = "key.pem";
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "No tls-cert set");
  args.tls_cert = "cert.pem";
  const Settings settings = resolve_settings(args);
  EXPECT_EQ(settings.tls_cert, fs::path("cert.pem"));
  EXPECT_EQ(settings.tls_key, fs::path("key.pem"));
}

TEST_F(ResolveSettingsTest, AssetsDirectory) {
  fs::create_directory(root_ / "bare");
  dir_.write("ui/index.html", "<html>");
  dir_.write("ui404/index.html", "<html>");
  dir_.write("ui404/404.html", "gone");
  ParsedArgs args;
  args.serve_path = root_.string();

  args.assets = (root_ / "bare").string();
  EXPECT_EQ(error_of([&] { resolve_settings(args); }),
            "Path `" + (root_ / "bare").string() + "` doesn't contains index.html");
  args.assets = (root_ / "nothing").string();
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Path `" + *args.assets + "` doesn't exist");

  {
    ScopedCwd cwd(root_);
    // A relative path with a trailing slash comes back canonical and absolute.
    args.assets = "ui/";
    const Settings settings = resolve_settings(args);
    EXPECT_EQ(settings.assets, root_ / "ui");
    EXPECT_FALSE(settings.error_page);
  }

  // A 404.html in the assets wins over the file's error page.
  const auto config = dir_.write("site.yaml", "error-page: other.html\n");
  args.config = config.string();
  args.assets = (root_ / "ui404").string();
  const Settings settings = resolve_settings(args);
  EXPECT_EQ(settings.error_page, root_ / "ui404" / "404.html");
}

TEST_F(ResolveSettingsTest, ValuedOptionsReplaceTheFile) {
  const auto config = dir_.write("site.yaml",
                                 "port: 8000\n"
                                 "bind: [127.0.0.1, '::1']\n"
                                 "compress: high\n"
                                 "log-file: file.log\n"
                                 "path-prefix: from-file\n"
                                 "auth: ['alice:pw@/:rw']\n"
                                 "log-format: '$remote_addr'\n");
  ParsedArgs args;
  args.config = config.string();
  args.serve_path = root_.string();

  // First pass: every value comes from the file.
  Settings settings = resolve_settings(args);
  EXPECT_EQ(settings.port, 8000);
  ASSERT_EQ(settings.bind_addrs.size(), 2u);
  EXPECT_EQ(settings.compress, Compress::High);
  EXPECT_EQ(settings.log_file, fs::path("file.log"));
  EXPECT_EQ(settings.uri_prefix, "/from-file/");
  ASSERT_EQ(settings.auth_rules.users.size(), 1u);
  EXPECT_EQ(settings.auth_rules.users[0].name, "alice");
  EXPECT_EQ(settings.log_format, http_logger::parse_log_format("$remote_addr"));

  // Second pass: each valued option given on the command line replaces the file's value whole.
  // Bind and auth lists are not merged with the file's lists.
  args.port = 9000;
  args.bind = Strings{"10.0.0.1"};
  args.compress = Compress::None;
  args.log_file = "cli.log";
  args.path_prefix = "cli";
  args.auth = Strings{"bob:pw@/", "carol:pw@/"};
  args.log_format = "$status";
  settings = resolve_settings(args);
  EXPECT_EQ(settings.port, 9000);
  EXPECT_EQ(settings.bind_addrs, parse_bind_addrs({"10.0.0.1"}));
  EXPECT_EQ(settings.compress, Compress::None);
  EXPECT_EQ(settings.log_file, fs::path("cli.log"));
  EXPECT_EQ(settings.uri_prefix, "/cli/");
  ASSERT_EQ(settings.auth_rules.users.size(), 2u);  // replaced, not merged
  EXPECT_EQ(settings.auth_rules.users[0].name, "bob");
  EXPECT_EQ(settings.auth_rules.users[1].name, "carol");
  EXPECT_EQ(settings.log_format, http_logger::parse_log_format("$status"));
}

TEST_F(ResolveSettingsTest, FlagsFromTheFileStayOn) {
  const auto config =
      dir_.write("site.yaml", "allow-upload: true\nrender-index: true\nenable-cors: true\nno-fsync: true\n");
  // A flag in ParsedArgs is a plain bool, so false cannot mean "off". Flags from the file and from
  // the options are combined by OR.
  ParsedArgs args;  // every flag false, as when none is given
  args.config = config.string();
  args.serve_path = root_.string();
  args.allow_delete = true;
  const Settings settings = resolve_settings(args);
  EXPECT_TRUE(settings.allow_upload && settings.render_index && settings.enable_cors &&
              settings.allow_delete && settings.no_fsync);
  EXPECT_FALSE(settings.allow_all || settings.allow_search);
}

TEST_F(ResolveSettingsTest, AllowAllFromTheFileWidens) {
  const auto config = dir_.write("site.yaml", "allow-all: true\n");
  ParsedArgs args;
  args.config = config.string();
  args.serve_path = root_.string();
  const Settings settings = resolve_settings(args);
  EXPECT_TRUE(settings.allow_upload && settings.allow_hash && settings.allow_archive);
  // Allowing everything never gives up flushing.
  EXPECT_FALSE(settings.render_spa || settings.no_fsync);
}

TEST_F(ResolveSettingsTest, HiddenFromTheFileIsSplitButTheOptionIsTakenAsItIs) {
  struct Case {
    const char* yaml;
    std::optional<Strings> option;
    Strings expected;
  };
  // A file value, whether a string or a list, is split on commas, and empty pieces are kept. An
  // option list is used verbatim and replaces the file's list, commas included.
  const Case cases[] = {
      {"hidden: tmp,*.log\n", std::nullopt, {"tmp", "*.log"}},
      {"hidden: ['*.log,*.lock', x]\n", std::nullopt, {"*.log", "*.lock", "x"}},
      {"hidden: a,,b\n", std::nullopt, {"a", "", "b"}},
      {"hidden: tmp,*.log\n", Strings{"only", "x,y"}, {"only", "x,y"}},
      {"{}\n", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ParsedArgs args;
    args.config = dir_.write("hidden.yaml", c.yaml).string();
    args.serve_path = root_.string();
    args.hidden = c.option;
    EXPECT_EQ(resolve_settings(args).hidden, c.expected);
  }
}

TEST_F(ResolveSettingsTest, RelativeServePathInTheFileFollowsTheWorkingDirectory) {
  // The file lives in conf/, the path is resolved from the process's directory.
  fs::create_directories(root_ / "conf" / "srv-elsewhere");
  const auto config = dir_.write("conf/site.yaml", "serve-path: srv\n");
  ScopedCwd cwd(root_);
  ParsedArgs args;
  args.config = config.string();
  // The relative serve-path in the file is resolved against the working directory, not against the
  // file's conf/ directory.
  EXPECT_EQ(resolve_settings(args).serve_path, root_ / "srv");

  args.serve_path = "conf";  // the positional argument still wins over the file
  EXPECT_EQ(resolve_settings(args).serve_path, root_ / "conf");
}

TEST_F(ResolveSettingsTest, FailuresFromTheParts) {
  ParsedArgs args;
  args.serve_path = root_.string();
  args.bind = Strings{"localhost"};
  // Each part's own message reaches the caller unchanged.
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Invalid bind address `localhost`");

  // Each bad value is cleared before the next case, so every error comes from the one value under
  // test.
  args.bind.reset();
  args.timeouts = "30,60";
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Invalid timeouts `30,60`");
  args.timeouts.reset();
  args.shutdown_timeout = "ten";
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Invalid shutdown-timeout `ten`");
  args.shutdown_timeout.reset();
  args.trusted_proxy = Strings{"10.0.0.0/8", "10.0.0.1/8", "proxy"};
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Invalid trusted-proxy `10.0.0.1/8,proxy`");
  args.trusted_proxy.reset();

  args.bind.reset();
  // A config file that cannot be read fails with its path in the message.
  args.config = (root_ / "missing.yaml").string();
  EXPECT_EQ(error_of([&] { resolve_settings(args); }), "Failed to read config at " + *args.config);
}

}  // namespace
}  // namespace tovu::args
