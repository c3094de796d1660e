/*
 * Tests the process-wide log against real files in a fresh temporary directory for each test. The
 * cases cover appending, creating a file, failing start-up, whole lines under many threads,
 * batching on a thread, rotation by reopen, and the split between stdout and stderr. The log is
 * global, so each test installs its own target and TearDown puts it back on the standard streams.
 * Batching is turned on only inside worker threads. The main thread therefore always writes its
 * lines at once.
 */
#include "http_logger/process_log.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/startup_error.hpp"

namespace tovu::http_logger {
namespace {

// Reads the whole file as bytes, so an assertion sees exactly what the log wrote, line feeds
// included.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place with a unique suffix, so no test sees another test's
    // files.
    char dir_template[] = "/tmp/tovu_process_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    // Switching back to the standard streams closes the test's log file before its directory is
    // removed, and leaves the next test a known starting point.
    init_process_log(std::nullopt);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

TEST_F(ProcessLogTest, AppendsToAnExistingFileAndDropsDebugAndTrace) {
  const auto path = dir_ / "tovu.log";
  // This line must survive: the log opens its file with O_APPEND and never truncates it.
  std::ofstream(path) << "old line\n";

  init_process_log(path);
  write_record(Level::Info, "http_access", "GET done");
  write_record(Level::Debug, "tovu::server", "debug");
  write_record(Level::Warn, "tovu::server", "careful");
  write_record(Level::Trace, "tovu::server", "trace");
  write_record(Level::Error, "http_access", "GET failed");

  EXPECT_EQ(read_file(path), "old line\nGET done\ncareful\nGET failed\n");
}

TEST_F(ProcessLogTest, CreatesAMissingFile) {
  const auto path = dir_ / "new.log";
  init_process_log(path);
  write_record(Level::Info, "http_access", "first");
  EXPECT_EQ(read_file(path), "first\n");
}

TEST_F(ProcessLogTest, FileInAMissingDirectoryFailsStartUp) {
  const auto path = dir_ / "missing" / "tovu.log";
  try {
    init_process_log(path);
    FAIL() << "no error";
  } catch (const StartupError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Failed to init logger, Failed to open the log file at '" + path.string() + "'");
    // open(2) fails with ENOENT here, and its system message becomes the only cause, while what()
    // quotes the path.
    EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});
  }
}

TEST_F(ProcessLogTest, LinesFromManyThreadsStayWhole) {
  const auto path = dir_ / "tovu.log";
  init_process_log(path);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      // Each line is about 215 bytes plus its line feed. Comparing sets lets threads interleave in
      // any order, but a line torn by or mixed with another thread's line would show up in the
      // file and not in the expected set.
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(200, static_cast<char>('a' + t)));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        write_record(Level::Info, "http_access",
                     "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream content(read_file(path));
  std::set<std::string> written;
  for (std::string line; std::getline(content, line);) written.insert(line);
  EXPECT_EQ(written, expected);
}

// Points |fd| at a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const std::filesystem::path& path) : fd_(fd) {
    // Flushing every stdio stream first keeps output buffered before the switch from landing in
    // the file.
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    // "w" creates or empties the file. After dup2 the descriptor refers to the file on its own, so
    // closing the FILE leaves the descriptor open.
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), fd);
    std::fclose(file);
  }
  // Puts the saved descriptor back under its number, then drops the copy.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(ProcessLogTest, BatchedLinesWaitForTheFlushAndKeepTheirOrder) {
  const auto path = dir_ / "batched.log";
  init_process_log(path);
  const std::string long_line(3000, 'x');
  // Batching belongs to a thread; this one ends without a last flush, as a stopped worker might.
  std::thread worker([&] {
    int scheduled = 0;
    // The schedule callback only counts its calls, so the test decides when to flush.
    batch_lines_on_this_thread([](void* count) { ++*static_cast<int*>(count); }, &scheduled);
    write_record(Level::Info, "http_access", "one");
    write_record(Level::Error, "http_access", "two");
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(scheduled, 1);  // one flush asked for the whole batch
    flush_line_batch();
    EXPECT_EQ(read_file(path), "one\ntwo\n");

    // A batch stays within one pipe write: the second long line sends the first on its own.
    write_record(Level::Info, "http_access", long_line);
    // With its line feed each long line is 3001 bytes, and 3001 + 3001 exceeds the 4096 limit, so
    // the first is written before the second is gathered. The first found an empty batch and asked
    // for a flush (count 2); the second finds one already asked for.
    write_record(Level::Info, "http_access", long_line);
    EXPECT_EQ(read_file(path), "one\ntwo\n" + long_line + "\n");
    EXPECT_EQ(scheduled, 2);
    // Adding 5 bytes to 3001 stays within the limit, so "last" waits in the batch. The
    // thread-local batch writes it when the thread exits, which is why the file holds it after the
    // join.
    write_record(Level::Info, "http_access", "last");
  });
  worker.join();
  EXPECT_EQ(read_file(path), "one\ntwo\n" + long_line + "\n" + long_line + "\nlast\n");
}

// Rotation: the file is moved away, then reopened. Lines written before the reopen stay in the
// moved file, every later one (one gathered in a batch meanwhile included) is in the new file,
// and none is lost.
TEST_F(ProcessLogTest, ReopenAfterAMoveSendsLaterLinesToTheNewFile) {
  const auto path = dir_ / "access.log";
  const auto moved = dir_ / "access.log.1";
  init_process_log(path);
  std::thread worker([&] {
    int scheduled = 0;
    batch_lines_on_this_thread([](void* count) { ++*static_cast<int*>(count); }, &scheduled);
    write_record(Level::Info, "http_access", "before");
    flush_line_batch();
    std::filesystem::rename(path, moved);
    // This line is held under the old file's descriptor number. The reopen puts the new file under
    // that same number, so the later flush lands in the new file.
    write_record(Level::Info, "http_access", "gathered");
    EXPECT_EQ(reopen_process_log(), std::nullopt);
    flush_line_batch();
    write_record(Level::Info, "http_access", "after");
    flush_line_batch();
  });
  worker.join();
  EXPECT_EQ(read_file(moved), "before\n");
  EXPECT_EQ(read_file(path), "gathered\nafter\n");

  // A file that cannot be opened again is reported, and the one in use is kept.
  std::filesystem::rename(path, moved);
  // A directory at the log's path cannot be opened for writing, so the reopen fails and the
  // descriptor stays on the file just moved away.
  std::filesystem::create_directory(path);
  const auto failure = reopen_process_log();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("Failed to reopen the log file at"), std::string::npos) << *failure;
  // The main thread never turned on batching, so this is written at once, to the kept file that
  // now holds the earlier lines of the new file.
  write_record(Level::Info, "http_access", "kept");
  EXPECT_EQ(read_file(moved), "gathered\nafter\nkept\n");
}

TEST_F(ProcessLogTest, WithoutAFileInfoGoesToStdoutAndProblemsToStderr) {
  init_process_log(std::nullopt);
  const auto out = dir_ / "stdout";
  const auto err = dir_ / "stderr";
  {
    Redirect out_redirect(STDOUT_FILENO, out);
    Redirect err_redirect(STDERR_FILENO, err);
    write_record(Level::Info, "http_access", "GET done");
    write_record(Level::Error, "http_access", "GET failed");
    write_record(Level::Warn, "tovu::server", "careful");
    write_record(Level::Debug, "tovu::server", "debug");
  }
  // The redirects ended with their block, so both streams are restored before the files are read.
  EXPECT_EQ(read_file(out), "GET done\n");
  EXPECT_EQ(read_file(err), "GET failed\ncareful\n");
}

}  // namespace
}  // namespace tovu::http_logger
