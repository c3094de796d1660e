// Folder archives: a ZIP made while it is sent. The body pulls the archive a piece at a time, and
// each piece is made on the blocking pool from where the last one stopped (the walk, the open
// file, the compressor), so nothing is made ahead of what the client reads and a client that goes
// away simply stops the pulling.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "auth/access_rules.hpp"
#include "http_logger/process_log.hpp"
#include "server/archives/zip_writer.hpp"
#include "server/core/file_server.hpp"
#include "server/downloads/download.hpp"
#include "server/paths/walk.hpp"
#include "util/blocking.hpp"
#include "util/fs_error.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovu::server {

namespace {

// The archive is made in pieces of about this size: the most it holds ahead of the client.
constexpr std::size_t kPiece = 64 * 1024;

int compress_level(args::Compress compress) {
  switch (compress) {
    case args::Compress::None: return 0;
    case args::Compress::Low: return 1;
    case args::Compress::Medium: return 6;
    case args::Compress::High: return 9;
  }
  return 1;
}

ZipWriter::EntryTime entry_time(const struct stat& st) {
  const std::time_t t = st.st_mtim.tv_sec;
  std::tm local{};
  ::localtime_r(&t, &local);
  return {static_cast<std::int64_t>(t), static_cast<std::int64_t>(local.tm_gmtoff)};
}

class ArchiveStream final : public BodyStream {
 public:
  ArchiveStream(asio::thread_pool& pool, fs::path dir, std::vector<fs::path> starts, WalkOptions walk, int level)
      : pool_(pool),
        dir_(std::move(dir)),
        prefix_(join_path_text(dir_.native(), "")),
        walk_(std::move(starts), std::move(walk)),
        writer_(level),
        buffer_(new char[kPiece]) {}
  ~ArchiveStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    if (taken_ == pending_.size()) {
      if (finished_ || out.empty()) co_return 0;
      pending_.clear();
      taken_ = 0;
      try {
        co_await run_blocking(pool_, [this] { make_piece(); });
      } catch (const std::exception& e) {
        // The answer has begun: all that is left is to cut it short and say why.
        http_logger::write_record(http_logger::Level::Error, "tovu::server",
                                  "Failed to zip " + dir_.string() + ", " + e.what());
        throw;
      }
      if (pending_.empty()) co_return 0;
    }
    const std::size_t n = std::min(out.size(), pending_.size() - taken_);
    std::memcpy(out.data(), pending_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

 private:
  // Appends at least one piece's worth of archive to |pending_|, or the rest of it.
  void make_piece() {
    while (pending_.size() < kPiece) {
      if (fd_ >= 0) {
        // Stored data is read straight into the output.
        const bool direct = writer_.stores();
        const std::size_t at = pending_.size();
        if (direct) pending_.resize(at + kPiece);
        const ssize_t n = ::read(fd_, direct ? pending_.data() + at : buffer_.get(), kPiece);
        if (direct) pending_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_fs_error("Failed to read", file_path_);
        if (n == 0) {
          ::close(std::exchange(fd_, -1));
          if (!writer_.end_file(pending_)) {
            throw_fs_error("File grew past 4 GiB while being archived:", file_path_, EFBIG);
          }
          continue;
        }
        if (direct) {
          writer_.stored_data(std::span<const char>(pending_.data() + at, static_cast<std::size_t>(n)));
        } else {
          writer_.file_data(std::span<const char>(buffer_.get(), static_cast<std::size_t>(n)), pending_);
        }
        continue;
      }
      WalkEntry entry;
      if (!walk_.next(entry)) {
        writer_.finish(pending_);
        finished_ = true;
        return;
      }
      add_entry(entry);
    }
  }

  void add_entry(const WalkEntry& entry) {
    const std::string& path = entry.path();
    // Named from the requested folder; a name that is not UTF-8 cannot be written, so is skipped.
    if (!path.starts_with(prefix_)) return;
    const std::string_view name = std::string_view(path).substr(prefix_.size());
    if (name.empty() || !is_valid_utf8(name)) return;
    // Opened where the walk found it beneath the root, and described by what was opened.
    int fd = entry.open(O_RDONLY | O_NONBLOCK);
    // A folder that may not be read is still listed: its metadata needs no right to read it.
    if (fd < 0 && errno == EACCES && entry.is_dir) fd = entry.open(O_PATH);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // gone since the walk saw it
      throw_fs_error("Failed to open", path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      throw_fs_error("Failed to open", path, error);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      std::string dir_name(name);
      if (dir_name.back() != '/') dir_name += '/';
      writer_.add_directory(dir_name, entry_time(st), S_IFDIR | (st.st_mode & 07777), pending_);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw_fs_error("Not a regular file:", path, EINVAL);
    }
    fd_ = fd;
    file_path_ = path;
    writer_.begin_file(name, entry_time(st), S_IFREG | (st.st_mode & 07777), static_cast<std::uint64_t>(st.st_size),
                       pending_);
  }

  asio::thread_pool& pool_;
  fs::path dir_;
  std::string prefix_;  // |dir_| and "/": entry names are what follows it
  TreeWalk walk_;
  ZipWriter writer_;
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;  // the file being added
  std::string file_path_;
  std::string pending_;  // made and not yet read
  std::size_t taken_ = 0;
  bool finished_ = false;
};

// The body of a HEAD answer whose GET would stream a body of unknown length: never read.
class UnsizedHeadBody final : public BodyStream {
 public:
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<std::size_t> read_some(std::span<char>) override { co_return 0; }
};

}  // namespace

asio::awaitable<Response> FileServer::send_archive(const fs::path& dir, bool head_only, const auth::PathPermTree& tree) {
  const std::string name = dir.filename().native();
  if (name.empty() || !is_valid_utf8(name)) {
    throw std::runtime_error("Failed to get file name of `" + dir.string() + "`");
  }
  Response r;
  r.set_header("content-type", "application/zip");
  r.set_header("content-disposition", disposition_value(false, name + ".zip"));
  if (head_only) {
    // Nothing on disk is touched, and the length stays unknown, as the GET's is.
    r.body = std::make_unique<UnsizedHeadBody>();
    co_return r;
  }
  WalkOptions walk{settings_.serve_path, settings_.allow_symlink, &hidden_, running_.get(), &root_dir_};
  r.body = std::make_unique<ArchiveStream>(blocking_pool_, dir, auth::granted_paths(tree, dir), std::move(walk),
                                           compress_level(settings_.compress));
  co_return r;
}

}  // namespace tovu::server
