// Writes that race each other, and writes that must be on disk before they are acknowledged: a
// name is taken by exactly one of many uploads, a version replaced by exactly one of the clients
// that saw it, and the flushes happen before the answer (seen by tracing the server's calls).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

extern char** environ;

namespace tovu::e2e {
namespace {

// A body no other client sends: its own letter throughout, large enough that the uploads are
// still arriving together when the first ones finish.
std::string body_of(int client) {
  std::string body = "client " + std::to_string(client) + "\n";
  body.append(96 * 1024, static_cast<char>('a' + client % 26));
  return body;
}

// |clients| PUTs of different bodies to one |path| at once, each with |headers|; their statuses.
std::vector<long> race_puts(const Server& server, const std::string& path, int clients,
                            const std::vector<std::string>& headers) {
  std::vector<long> statuses(static_cast<std::size_t>(clients), 0);
  std::barrier start(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = body_of(i);
      start.arrive_and_wait();
      try {
        statuses[static_cast<std::size_t>(i)] = send("PUT", server.url(path), headers, body).status;
      } catch (const std::exception&) {
        statuses[static_cast<std::size_t>(i)] = -1;
      }
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

// Exactly one client got |won|, every other one |lost|, and the file holds the winner's body whole.
void expect_one_winner(const std::vector<long>& statuses, long won, long lost, const fs::path& file) {
  const auto winners = std::count(statuses.begin(), statuses.end(), won);
  const auto losers = std::count(statuses.begin(), statuses.end(), lost);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, static_cast<long>(statuses.size()) - 1);
  const auto winner = std::find(statuses.begin(), statuses.end(), won);
  if (winner == statuses.end()) return;
  const int client = static_cast<int>(winner - statuses.begin());
  const std::string stored = read_file(file);
  // Compared whole, reported by its first line: the bodies are too long to print.
  EXPECT_TRUE(stored == body_of(client)) << "the winner was client " << client << "; the file holds "
                                         << stored.size() << " bytes from " << stored.substr(0, stored.find('\n'));
}

constexpr int kRacers = 50;

// Creating is one step: however many uploads race for a new name, one takes it and none replaces
// it, whether the clients ask not to replace (If-None-Match: *) or may not (no delete right).
TEST(AtomicWrites, OneOfManyRacingUploadsTakesANewName) {
  {
    SCOPED_TRACE("if-none-match *, delete allowed");
    Server server(ServerConfig{.args = {"-A"}});
    const auto statuses = race_puts(server, "/race/new.txt", kRacers, {"If-None-Match: *"});
    expect_one_winner(statuses, 201, 412, server.root() / "race" / "new.txt");
  }
  {
    SCOPED_TRACE("no condition, upload only");
    Server server(ServerConfig{.args = {"--allow-upload"}});
    const auto statuses = race_puts(server, "/race/new.txt", kRacers, {});
    expect_one_winner(statuses, 201, 403, server.root() / "race" / "new.txt");
  }
}

// Two clients that saw one version and each replace it: one succeeds, the other is told the file
// changed, never both. Several rounds, each on the version the last one left.
TEST(AtomicWrites, OneOfTwoClientsReplacesTheVersionBothSaw) {
  Server server(ServerConfig{.args = {"-A"}});
  write_file(server.root() / "shared.txt", "first version\n");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const HttpResponse head = send("HEAD", server.url("/shared.txt"));
    const std::optional<std::string> tag = head.header("etag");
    ASSERT_TRUE(tag);
    const auto statuses = race_puts(server, "/shared.txt", 2, {"If-Match: " + *tag});
    expect_one_winner(statuses, 201, 412, server.root() / "shared.txt");
  }
}

// ---- flushing, seen through strace attached to the running server ----

// strace -f attached to |pid|, recording only the calls named in |calls| (with the paths of their
// descriptors) into |out|. Stopped (and detached) on destruction.
class Tracer {
 public:
  Tracer(pid_t pid, const fs::path& out, const fs::path& log) {
    const std::string pid_text = std::to_string(pid);
    std::vector<std::string> args = {"strace", "-f",   "-y",    "-s",          "64",   "-e",
                                     "trace=fsync,fdatasync,syncfs,sync_file_range,write,writev,sendmsg,sendto",
                                     "-e",     "signal=none", "-o", out.string(), "-p", pid_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed = ::posix_spawnp(&pid_, "strace", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      pid_ = -1;
      return;
    }
    // strace reports the attachment once it holds every thread of the server.
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(log);
      if (text.find(" attached") != std::string::npos) {
        attached_ = true;
        return;
      }
      if (text.find("Operation not permitted") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Tracer() { stop(); }

  bool attached() const { return attached_; }
  // Detaches and waits for strace to have written everything.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
};

struct Traced {
  // The traced lines between one answer and the next, the answer's own line last.
  std::vector<std::vector<std::string>> answers;
  std::size_t flushes = 0;  // every flushing call in the whole trace
};

bool is_flush(const std::string& line) {
  for (const char* call : {"fsync(", "fdatasync(", "syncfs(", "sync_file_range("}) {
    if (line.find(call) != std::string::npos) return true;
  }
  return false;
}

Traced read_trace(const fs::path& file) {
  Traced traced;
  std::vector<std::string> pending;
  for (const std::string& line : split_lines(read_file(file))) {
    if (is_flush(line)) ++traced.flushes;
    pending.push_back(line);
    if (line.find("\"HTTP/1.1 2") != std::string::npos) {
      traced.answers.push_back(std::move(pending));
      pending.clear();
    }
  }
  return traced;
}

// Whether one of |lines| flushes the descriptor of |path| (strace -y shows it as "<path>").
bool flushed(const std::vector<std::string>& lines, const std::string& path) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return is_flush(line) && line.find("<" + path + ">") != std::string::npos;
  });
}
// The thread that made a traced call: strace -f starts each line with it.
std::string thread_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// No flush before an answer was made by the thread that sent it: a request's thread serves other
// connections meanwhile and must not wait on the disk.
void expect_flushes_off_the_answering_thread(const std::vector<std::string>& lines) {
  const std::string answering = thread_of(lines.back());
  for (const std::string& line : lines) {
    if (is_flush(line)) {
      EXPECT_NE(thread_of(line), answering) << line;
    }
  }
}

bool flushed_work_file(const std::vector<std::string>& lines, const std::string& folder) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return is_flush(line) && line.find("<" + folder + "/.tovu-part-") != std::string::npos;
  });
}

// Runs |steps| against a server started with |args| while strace watches it.
struct Step {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long status;
};
Traced trace_steps(const std::vector<std::string>& args, const std::vector<Step>& steps, std::string& root) {
  Server server(ServerConfig{.args = args});
  root = fs::canonical(server.root()).string();
  const fs::path out = server.work_dir() / "trace.txt";
  const fs::path log = server.work_dir() / "strace.log";
  Tracer tracer(server.pid(), out, log);
  if (!tracer.attached()) {
    ADD_FAILURE() << "strace could not attach to the server: " << read_file(log);
    return {};
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(send(step.method, server.url(step.path), step.headers, step.body).status, step.status);
  }
  tracer.stop();
  return read_trace(out);
}

// Each write's changes are on disk before its answer is sent: a new file's bytes and the folder
// that holds its name (and the folders made for it), an appended file, a new folder's parent, both
// folders of a move, the folder of a removal.
TEST(AtomicWrites, WritesAreFlushedBeforeTheAnswer) {
  const std::vector<Step> steps = {
      {"put", "PUT", "/made/durable.txt", {}, "stored\n", 201},
      {"patch", "PATCH", "/made/durable.txt", {"X-Update-Range: append"}, "more\n", 204},
      {"mkcol", "MKCOL", "/folder", {}, std::nullopt, 201},
      {"move", "MOVE", "/made/durable.txt", {"Destination: /folder/moved.txt"}, std::nullopt, 204},
      {"delete", "DELETE", "/folder/moved.txt", {}, std::nullopt, 204},
  };
  std::string root;
  const Traced traced = trace_steps({"-A"}, steps, root);
  ASSERT_EQ(traced.answers.size(), steps.size());
  const auto& put = traced.answers[0];
  EXPECT_TRUE(flushed_work_file(put, root + "/made")) << "the new file's bytes";
  EXPECT_TRUE(flushed(put, root + "/made")) << "the folder holding the new name";
  EXPECT_TRUE(flushed(put, root)) << "the folder holding the folder made for it";
  // The bytes go before the name: a crash never leaves the name on an empty file.
  const auto data = std::find_if(put.begin(), put.end(), [&](const std::string& l) {
    return is_flush(l) && l.find("/.tovu-part-") != std::string::npos;
  });
  const auto name = std::find_if(put.begin(), put.end(),
                                 [&](const std::string& l) { return is_flush(l) && l.find("<" + root + "/made>") != std::string::npos; });
  EXPECT_LT(data - put.begin(), name - put.begin());

  EXPECT_TRUE(flushed(traced.answers[1], root + "/made/durable.txt")) << "the appended file";
  EXPECT_TRUE(flushed(traced.answers[2], root)) << "the new folder's parent";
  EXPECT_TRUE(flushed(traced.answers[3], root + "/folder")) << "the move's new parent";
  EXPECT_TRUE(flushed(traced.answers[3], root + "/made")) << "the move's old parent";
  EXPECT_TRUE(flushed(traced.answers[4], root + "/folder")) << "the removal's folder";
  for (const auto& lines : traced.answers) expect_flushes_off_the_answering_thread(lines);
}

// --no-fsync answers without flushing anything.
TEST(AtomicWrites, NoFsyncFlushesNothing) {
  const std::vector<Step> steps = {
      {"put", "PUT", "/made/scratch.txt", {}, "scratch\n", 201},
      {"patch", "PATCH", "/made/scratch.txt", {"X-Update-Range: append"}, "more\n", 204},
      {"mkcol", "MKCOL", "/folder", {}, std::nullopt, 201},
      {"move", "MOVE", "/made/scratch.txt", {"Destination: /folder/moved.txt"}, std::nullopt, 204},
      {"copy", "COPY", "/folder/moved.txt", {"Destination: /copied.txt"}, std::nullopt, 204},
      {"delete", "DELETE", "/folder", {}, std::nullopt, 204},
  };
  std::string root;
  const Traced traced = trace_steps({"-A", "--no-fsync"}, steps, root);
  EXPECT_EQ(traced.answers.size(), steps.size()) << "the trace saw every answer";
  EXPECT_EQ(traced.flushes, 0u);
}

}  // namespace
}  // namespace tovu::e2e
