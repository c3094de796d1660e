/*
 * Tests read_config_file by writing YAML into a temporary directory and reading it back. The cases
 * cover the defaults for an empty document, every key mapped onto its Settings field, keys that
 * take a string or a list, and port limits. They also cover the exact message, cause and line and
 * column reported for malformed input and for files that cannot be read. load and load_error both
 * write to the same name, site.yaml, so each call replaces the last file, and LoadFailures
 * compares the outer message against that path.
 */
#include "args/config_file.hpp"

#include <gtest/gtest.h>

#include "args/test_support.hpp"
#include "util/startup_error.hpp"

namespace tovu::args {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Strings = std::vector<std::string>;

class ConfigFileTest : public ::testing::Test {
 protected:
  // Any exception from read_config_file propagates here and fails the calling test, so only inputs
  // expected to load should go through load.
  Settings load(std::string_view yaml) { return read_config_file(dir_.write("site.yaml", yaml)); }

  // The error of loading |yaml|; fails the test when it loads.
  StartupError load_error(std::string_view yaml) {
    const auto path = dir_.write("site.yaml", yaml);
    try {
      read_config_file(path);
    } catch (const StartupError& error) {
      return error;
    }
    // Reached only when reading succeeded; ADD_FAILURE records the failure but does not leave the
    // function, so a value must still be returned.
    ADD_FAILURE() << "loaded: " << yaml;
    // This error has no causes, so a caller that asserts on causes() stops before indexing into
    // them.
    return StartupError("");
  }

  // Each test gets its own directory: write returns the path of the file it wrote, and path()
  // names the directory itself.
  TempDir dir_;
};

// An empty string, a file holding only comments and a bare document start all count as no mapping,
// and each must leave every field as a default-constructed Settings has it.
TEST_F(ConfigFileTest, NoDocumentGivesTheDefaults) {
  for (const char* yaml : {"", "# nothing here\n\n", "---\n"}) {
    SCOPED_TRACE(yaml);
    const Settings settings = load(yaml);
    const Settings defaults;
    EXPECT_EQ(settings.serve_path, defaults.serve_path);
    EXPECT_EQ(settings.port, 5000);
    EXPECT_EQ(settings.bind_addrs, default_bind_addrs());
    EXPECT_EQ(settings.compress, Compress::Low);
    EXPECT_TRUE(settings.hidden.empty());
    // With no auth key there are no rules at all, which is distinct from an empty list of users.
    EXPECT_TRUE(settings.auth_rules.no_rules);
    EXPECT_EQ(settings.log_format, http_logger::default_log_format());
    // Joined with ||, so any one of the three being set fails the check; assets is tested for
    // presence, not for a value.
    EXPECT_FALSE(settings.allow_upload || settings.enable_cors || settings.assets);
  }
}

// Sets every key once. Expected values come from the same parsers the command line uses, so this
// checks that the file feeds each parser rather than re-testing the parsing.
TEST_F(ConfigFileTest, ReadsEveryKey) {
  const Settings s = load(
      "serve-path: /srv/files\n"
      "bind: 127.0.0.1\n"
      "port: 8080\n"
      "path-prefix: /pre/\n"
      "hidden: [tmp, '*.log']\n"
      "auth: 'admin:secret@/:rw'\n"
      "allow-all: false\n"
      "allow-upload: true\n"
      "allow-delete: true\n"
      "allow-search: true\n"
      "allow-symlink: true\n"
      "allow-archive: true\n"
      "allow-hash: true\n"
      "render-index: true\n"
      "render-spa: true\n"
      "render-try-index: true\n"
      "enable-cors: true\n"
      "no-fsync: true\n"
      "assets: ./ui\n"
      "error-page: 404.html\n"
      "log-format: '$remote_addr $status'\n"
      "log-file: tovu.log\n"
      "compress: medium\n"
      "tls-cert: cert.pem\n"
      "tls-key: key.pem\n"
      "nonce-secret-file: /etc/tovu/nonce\n"
      "shutdown-timeout: 25\n"
      "trusted-proxy: ['10.0.0.0/8,::1', 192.0.2.7]\n"
      "metrics: true\n");
  EXPECT_EQ(s.serve_path, fs::path("/srv/files"));
  EXPECT_EQ(s.bind_addrs, parse_bind_addrs({"127.0.0.1"}));
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.path_prefix, "/pre/");  // trimmed later, with the command line
  EXPECT_EQ(s.hidden, (Strings{"tmp", "*.log"}));
  ASSERT_EQ(s.auth_rules.users.size(), 1u);
  EXPECT_EQ(s.auth_rules.users[0].name, "admin");
  EXPECT_FALSE(s.allow_all);
  EXPECT_TRUE(s.allow_upload && s.allow_delete && s.allow_search && s.allow_symlink &&
              s.allow_archive && s.allow_hash && s.render_index && s.render_spa &&
              s.render_try_index && s.enable_cors && s.no_fsync);
  EXPECT_EQ(s.assets, fs::path("./ui"));
  EXPECT_EQ(s.error_page, fs::path("404.html"));
  EXPECT_EQ(s.log_format, http_logger::parse_log_format("$remote_addr $status"));
  EXPECT_EQ(s.log_file, fs::path("tovu.log"));
  EXPECT_EQ(s.compress, Compress::Medium);
  EXPECT_EQ(s.tls_cert, fs::path("cert.pem"));
  EXPECT_EQ(s.tls_key, fs::path("key.pem"));
  EXPECT_EQ(s.nonce_secret_file, fs::path("/etc/tovu/nonce"));
  EXPECT_EQ(s.shutdown_timeout, 25u);
  std::string invalid;
  EXPECT_EQ(s.trusted_proxies, TrustedProxies::parse({"10.0.0.0/8", "::1", "192.0.2.7"}, invalid));
  EXPECT_TRUE(s.metrics);
}

// A misspelled key, a nested value under an unknown key, a non-scalar key, and ~, null or an empty
// value for a path key are all ignored: nothing changes from the defaults.
TEST_F(ConfigFileTest, UnknownKeysAndNullPathsChangeNothing) {
  const Settings s = load(
      "alow-upload: true\n"
      "extra: {nested: [1, 2, {deep: x}]}\n"
      "? [complex, key]\n"
      ": value\n"
      "assets: ~\n"
      "log-file: null\n"
      "tls-cert:\n");
  // alow-upload is not a known key, so allow_upload keeps its default of false.
  EXPECT_FALSE(s.allow_upload);
  EXPECT_FALSE(s.assets || s.log_file || s.tls_cert);
}

TEST_F(ConfigFileTest, StringOrListValues) {
  EXPECT_EQ(load("bind: ['0.0.0.0', '::']\n").bind_addrs, parse_bind_addrs({"0.0.0.0", "::"}));
  // An empty list gives no bind addresses at all rather than falling back to default_bind_addrs().
  EXPECT_EQ(load("bind: []\n").bind_addrs, std::vector<BindAddr>{});
  EXPECT_EQ(load("hidden: 'tmp,*.log'\n").hidden, Strings{"tmp,*.log"});  // split later
  EXPECT_EQ(load("auth:\n  - 'a:1@/'\n  - 'b:2@/x'\n").auth_rules.users.size(), 2u);
}

TEST_F(ConfigFileTest, PortLimits) {
  EXPECT_EQ(load("port: 0\n").port, 0);
  EXPECT_EQ(load("port: 65535\n").port, 65535);
  // 0x1F90 is read as hexadecimal: 1·4096 + 15·256 + 9·16 + 0 = 8080.
  EXPECT_EQ(load("port: 0x1F90\n").port, 8080);
  EXPECT_EQ(load("port: 010\n").port, 10);  // decimal, not octal
}

// Every case must fail with the outer message "Failed to load config at <path>" and a first cause
// containing each listed fragment. This pins both the wording and the position an error points to.
TEST_F(ConfigFileTest, LoadFailures) {
  struct Case {
    const char* yaml;
    Strings mentions;  // texts the cause must contain
  };
  const Case cases[] = {
      {"bind: '0.0.0.0,::'\n", {"Invalid bind address `0.0.0.0,::`", "line 1"}},
      {"bind: [127.0.0.1, localhost]\n", {"Invalid bind address `localhost`"}},
      {"port: 70000\n", {"port", "70000", "line 1, column 7"}},
      {"port: -1\n", {"port", "-1"}},
      {"port: 99999999999999999999999\n", {"port"}},
      {"port: http\n", {"port", "integer"}},
      {"port: 80.5\n", {"port"}},
      {"compress: fast\n", {"fast", "`none`", "`low`", "`medium`", "`high`"}},
      {"shutdown-timeout: soon\n", {"shutdown-timeout", "whole seconds"}},
      {"shutdown-timeout: [1]\n", {"shutdown-timeout"}},
      {"trusted-proxy: [10.0.0.0/8, balancer]\n", {"trusted-proxy", "`balancer`"}},
      {"metrics: sometimes\n", {"metrics"}},
      {"port: 1\nallow-upload: true\nport: 2\n", {"duplicate key `port`", "line 3, column 1"}},
      {"unknown: 1\nunknown: 2\n", {"duplicate key `unknown`"}},
      {"port: 1\n---\nport: 2\n", {"document", "line 3"}},
      {"hidden: {a: 1}\n", {"hidden", "string or list of strings"}},
      {"auth: [[nested]]\n", {"auth", "string or list of strings"}},
      {"bind: ~\n", {"bind", "string or list of strings"}},
      {"allow-upload: maybe\n", {"allow-upload", "boolean"}},
      {"serve-path: [a]\n", {"serve-path", "string"}},
      {"- port\n- 8080\n", {"mapping"}},
      {"port: [1, 2\n", {"line 2"}},
      {"port: 1\n  bad indent: 2\n", {"line"}},
      {"log-file: \"unterminated\nport: 1\n", {"quoted", "line 1, column 11"}},
      {"tls-key: 'it''s open\n", {"quoted", "line 1"}},
      // The reader would hand out empty documents for ever at a stray ",".
      {", t:\n", {"unexpected token", "line 1, column 1"}},
      {"port: 1\n---\n,\n", {"unexpected token", "line 3, column 1"}},
      {"auth: 'no-at-sign'\n", {"Invalid auth `no-at-sign`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto error = load_error(c.yaml);
    EXPECT_EQ(std::string(error.what()),
              "Failed to load config at " + (dir_.path() / "site.yaml").string());
    // ASSERT ends this case before causes()[0] is read if the error carries no cause, as the
    // placeholder from load_error does.
    ASSERT_FALSE(error.causes().empty());
    for (const auto& text : c.mentions) {
      EXPECT_NE(error.causes()[0].find(text), std::string::npos) << error.causes()[0];
    }
  }
}

// Escaped double quotes, a doubled single quote and a quote inside a trailing comment must all
// count as closed, so none of them raises the unterminated-quote error that LoadFailures expects
// for truly open quotes.
TEST_F(ConfigFileTest, ClosedQuotesAreNotMistakenForOpenOnes) {
  EXPECT_EQ(load("log-file: \"a \\\" b\"\n").log_file, fs::path("a \" b"));
  EXPECT_EQ(load("log-file: 'it''s'\n").log_file, fs::path("it's"));
  EXPECT_EQ(load("hidden: [\"x\", 'y']  # 'comment\n").hidden, (Strings{"x", "y"}));
}

// Failures before parsing say "read" instead of "load": a missing file, bytes that are not valid
// UTF-8, and a directory given as the path.
TEST_F(ConfigFileTest, ReadFailures) {
  const auto missing = dir_.path() / "missing.yaml";
  try {
    read_config_file(missing);
    FAIL() << "read a missing file";
  } catch (const StartupError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to read config at " + missing.string());
    ASSERT_EQ(error.causes().size(), 1u);
    // The single cause is the system's own text for a missing file, with no path repeated in it.
    EXPECT_EQ(error.causes()[0], "No such file or directory");
  }

  for (const auto& bad : {std::string("port: \xff\n"), std::string("a: \xc0\xaf\n")}) {
    const auto path = dir_.write("latin1.yaml", bad);
    try {
      read_config_file(path);
      FAIL() << "read a file that is not UTF-8";
    } catch (const StartupError& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to read config at " + path.string());
      // Only the count of causes is checked for the two invalid byte sequences, not their wording.
      EXPECT_EQ(error.causes().size(), 1u);
    }
  }

  try {
    read_config_file(dir_.path());
    FAIL() << "read a directory";
  } catch (const StartupError& error) {
    // Only the outer message is checked for a directory; its cause text is not pinned.
    EXPECT_EQ(std::string(error.what()), "Failed to read config at " + dir_.path().string());
  }
}

TEST_F(ConfigFileTest, ByteOrderMarkIsAccepted) {
  // The UTF-8 byte order mark before the first key is skipped, so the key is still read as port
  // rather than as a key with three leading bytes.
  EXPECT_EQ(load("\xEF\xBB\xBFport: 8081\n").port, 8081);
}

}  // namespace
}  // namespace tovu::args
