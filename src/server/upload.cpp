#include "server/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "server/ranges.hpp"
#include "util/blocking.hpp"
#include "util/fs_error.hpp"
#include "util/quick_fs.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovu::server {

namespace {

// The body is taken from the connection in pieces of this size and each piece is written with one
// call. Larger pieces mean fewer trips to the blocking pool; beyond this the gain measured small
// while every running upload holds one buffer.
constexpr std::size_t kUploadBuffer = 256 * 1024;
// A piece this small is written on the request's own thread: a trip to the pool would cost more.
constexpr std::size_t kInlineWrite = 64 * 1024;

// Upload buffers are kept for reuse by the thread that made them: freeing a block this large hands
// its pages back to the kernel, which then costs a system call and page faults on every upload.
class BufferCache {
 public:
  static std::unique_ptr<char[]> take() {
    auto& spare = spares();
    if (spare.empty()) return std::unique_ptr<char[]>(new char[kUploadBuffer]);
    auto buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  static void give(std::unique_ptr<char[]> buffer) {
    auto& spare = spares();
    if (spare.size() < kKept) spare.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 2;
  static std::vector<std::unique_ptr<char[]>>& spares() {
    thread_local std::vector<std::unique_ptr<char[]>> buffers;
    return buffers;
  }
};

[[noreturn]] void fail(std::string_view what, const fs::path& path, int error = errno) {
  throw_fs_error(what, path.native(), error);
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of |data|, at |at| (advanced past it) when set, else at the file's position.
void write_fully(int fd, const char* data, std::size_t size, std::optional<std::uint64_t>& at, const fs::path& shown) {
  while (size > 0) {
    const ssize_t n = at ? ::pwrite(fd, data, size, static_cast<off_t>(*at)) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Failed to write", shown, n == 0 ? EIO : errno);
    data += n;
    size -= static_cast<std::size_t>(n);
    if (at) *at += static_cast<std::uint64_t>(n);
  }
}

// The file an upload is writing: the work file of a PUT, or the target itself for a PATCH. Closed,
// and a work file removed, unless the upload was finished one way or the other.
struct UploadFile {
  UploadMode mode = UploadMode::Create;
  int fd = -1;
  fs::path work;    // Create: the work file, renamed over |target| at the end
  fs::path target;  // where the content ends up (a link to a file is replaced through to its target)
  std::optional<mode_t> keep_mode;  // Create over an existing file: its permission bits

  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() {
    close_quietly(fd);
    if (!work.empty()) ::unlink(work.c_str());
  }
};

// Opens the file the body goes to, creating the folders above it first.
void open_upload(UploadFile& file, const fs::path& path, UploadMode mode, bool exists) {
  // A new file usually goes into a folder that is there; the folders are made only when it is not.
  if (mode != UploadMode::Create || exists) ensure_parent(path);
  file.mode = mode;
  file.target = path;
  if (mode == UploadMode::Create) {
    struct stat own {};
    struct stat st {};
    if (exists && ::lstat(path.c_str(), &own) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Overwriting keeps the old file's permissions, and writes through a link as opening it
      // would, instead of replacing the link with a file.
      file.keep_mode = st.st_mode & 07777;
      if (S_ISLNK(own.st_mode)) {
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (!ec) file.target = std::move(real);
      }
    }
    WorkFile work = create_work_file(file.target);
    file.fd = work.fd;
    file.work = std::move(work.path);
    return;
  }
  // Non-blocking, so a FIFO with no reader fails at once instead of hanging; only regular files
  // are written into.
  const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (mode == UploadMode::Append ? O_APPEND : 0);
  file.fd = ::open(path.c_str(), flags);
  if (file.fd < 0) fail("Failed to open", path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("Failed to open", path);
  if (!S_ISREG(st.st_mode)) fail("Failed to open", path, EINVAL);
  const int plain = ::fcntl(file.fd, F_GETFL);
  if (plain >= 0) ::fcntl(file.fd, F_SETFL, plain & ~O_NONBLOCK);
}

// The body is whole: a work file takes the target's place.
void finish_upload(UploadFile& file) {
  if (file.mode != UploadMode::Create) {
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) fail("Failed to write", file.target);
    return;
  }
  if (file.keep_mode) ::fchmod(file.fd, *file.keep_mode);
  const int fd = std::exchange(file.fd, -1);
  // Some file systems report a failed write-back only here.
  if (::close(fd) != 0) fail("Failed to write", file.target);
  if (::rename(file.work.c_str(), file.target.c_str()) != 0) fail("Failed to replace", file.target);
  file.work.clear();
}

// The body broke: a large new file keeps what arrived under the target's name, so it can be
// resumed; a small one is dropped. A PATCH keeps what it wrote.
void abandon_upload(UploadFile& file) {
  if (file.mode != UploadMode::Create) {
    close_quietly(file.fd);
    return;
  }
  struct stat st {};
  const bool keep = ::fstat(file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kPartialUploadLimit;
  close_quietly(file.fd);
  if (!keep || ::rename(file.work.c_str(), file.target.c_str()) != 0) ::unlink(file.work.c_str());
  file.work.clear();
}

thread_local std::mt19937_64 work_name_random{std::random_device{}()};

// Removes the entry |name| of the open folder |parent|: a folder with everything below it, anything
// else (links included) as itself. |shown| names it in errors.
void remove_entry(int parent, const char* name, const fs::path& shown) {
  if (::unlinkat(parent, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) fail("Failed to delete", shown);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("Failed to delete", shown);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    fail("Failed to delete", shown, error);
  }
  // Entries removed while the folder is read may make the read skip others; read again until the
  // folder itself can go.
  for (int pass = 0;; ++pass) {
    bool removed_any = false;
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      remove_entry(fd, n, shown / n);
      removed_any = true;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return;
    if (errno != ENOTEMPTY || (!removed_any && pass > 0)) fail("Failed to delete", shown);
  }
}

}  // namespace

UpdateRange parse_update_range(const Headers& headers, std::uint64_t current_size) {
  const std::string* value = find_header(headers, "x-update-range");
  if (!value) return {};
  for (const unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {UpdateRange::Kind::Invalid};
  }
  if (*value == "append") return {UpdateRange::Kind::Offset, current_size};
  const auto ranges = parse_byte_ranges(*value, current_size);
  if (!ranges || ranges->empty()) return {UpdateRange::Kind::Invalid};
  return {UpdateRange::Kind::Offset, ranges->front().start};
}

UploadMode upload_mode(std::optional<std::uint64_t> offset, std::uint64_t current_size) {
  if (!offset) return UploadMode::Create;
  return *offset == current_size ? UploadMode::Append : UploadMode::WriteAt;
}

asio::awaitable<Response> upload(asio::thread_pool& pool, const fs::path& path, std::optional<std::uint64_t> offset,
                                 BodyReader& body, std::uint64_t current_size, bool target_exists) {
  const UploadMode mode = upload_mode(offset, current_size);
  UploadFile file;
  co_await run_quick_fs(pool, [&] { open_upload(file, path, mode, target_exists); });

  // A body of known small size gets a buffer of its size; others share the large cached ones.
  const std::optional<std::uint64_t> hint = body.length_hint();
  const std::size_t buffer_size =
      hint && *hint < kUploadBuffer ? std::max<std::size_t>(static_cast<std::size_t>(*hint), 1) : kUploadBuffer;
  struct Buffer {
    std::size_t size;
    std::unique_ptr<char[]> data = size == kUploadBuffer ? BufferCache::take() : std::unique_ptr<char[]>(new char[size]);
    ~Buffer() {
      if (size == kUploadBuffer) BufferCache::give(std::move(data));
    }
    char* get() const { return data.get(); }
  } buffer{buffer_size};
  std::optional<std::uint64_t> position;
  if (mode == UploadMode::WriteAt) position = offset;
  std::string failure;
  bool malformed = false;  // the client's framing broke, not the transport or the disk
  for (bool ended = false; !ended && failure.empty();) {
    std::size_t filled = 0;
    try {
      while (filled < buffer_size) {
        const std::size_t n = co_await body.read_some(std::span<char>(buffer.get() + filled, buffer_size - filled));
        if (n == 0) {
          ended = true;
          break;
        }
        filled += n;
      }
    } catch (const std::exception& e) {
      // What arrived before the break is still written: a resumed upload goes on from there.
      failure = "Failed to upload `" + path.string() + "`: " + e.what();
      const auto* broken = dynamic_cast<const boost::system::system_error*>(&e);
      malformed = broken && broken->code() == boost::system::errc::protocol_error;
    }
    if (filled == 0) break;
    auto write = [&] { write_fully(file.fd, buffer.get(), filled, position, file.target); };
    try {
      if (filled <= kInlineWrite) {
        co_await run_quick_fs(pool, write);
      } else {
        co_await run_blocking(pool, write);
      }
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  if (!failure.empty()) {
    co_await run_blocking(pool, [&] { abandon_upload(file); });
    if (malformed) throw MalformedBody(failure);
    throw std::runtime_error(failure);
  }
  co_await run_quick_fs(pool, [&] { finish_upload(file); });
  Response response;
  response.status = mode == UploadMode::Create ? 201 : 204;
  co_return response;
}

void ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return;
  struct stat st {};
  if (::lstat(parent.c_str(), &st) == 0) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail("Failed to create folder", parent, ec.value());
}

void make_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail("Failed to create folder", path, ec.value());
}

void create_empty_file(const fs::path& path) {
  ensure_parent(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) fail("Failed to create", path);
  if (fd >= 0) ::close(fd);
}

void delete_path(const fs::path& path, bool is_dir) {
  if (!is_dir) {
    if (::unlink(path.c_str()) != 0) fail("Failed to delete", path);
    return;
  }
  remove_entry(AT_FDCWD, path.c_str(), path);
}

WorkFile create_work_file(const fs::path& target) {
  static constexpr char kHex[] = "0123456789abcdef";
  const fs::path dir = target.parent_path();
  bool parent_ensured = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name(kWorkFilePrefix);
    std::uint64_t bits = work_name_random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xF];
    fs::path work = dir / name;
    // 0666 like any new file, so the umask decides as it would for a direct create.
    const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(work)};
    if (errno == ENOENT && !parent_ensured) {
      ensure_parent(target);
      parent_ensured = true;
      continue;
    }
    if (errno != EEXIST) fail("Failed to create", target);
  }
  fail("Failed to create", target, EEXIST);
}

void copy_file_replacing(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) fail("Failed to copy", from);
  struct Closer {
    int& fd;
    ~Closer() { close_quietly(fd); }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) fail("Failed to copy", from);
  if (!S_ISREG(st.st_mode)) fail("Failed to copy", from, EINVAL);

  UploadFile out;
  WorkFile work = create_work_file(to);
  out.fd = work.fd;
  out.work = std::move(work.path);
  out.target = to;
  out.keep_mode = st.st_mode & 07777;

  // In-kernel copy where the file systems allow it (reflinks on some), plain reads and writes
  // otherwise.
  bool in_kernel = true;
  std::array<char, 64 * 1024> buffer;
  std::optional<std::uint64_t> at_end;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("Failed to copy", from);
      in_kernel = false;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Failed to copy", from);
    if (n == 0) break;
    write_fully(out.fd, buffer.data(), static_cast<std::size_t>(n), at_end, to);
  }
  finish_upload(out);
}

}  // namespace tovu::server
