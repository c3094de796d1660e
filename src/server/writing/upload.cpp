#include "server/http/metrics.hpp"
#include "server/writing/upload.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "server/downloads/ranges.hpp"
#include "server/http/responses.hpp"
#include "server/paths/durable.hpp"
#include "server/paths/name_lock.hpp"
#include "server/paths/remove_tree.hpp"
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

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of |data|, at |at| (advanced past it) when set, else at the file's position.
void write_fully(int fd, const char* data, std::size_t size, std::optional<std::uint64_t>& at, const std::string& shown) {
  while (size > 0) {
    const ssize_t n = at ? ::pwrite(fd, data, size, static_cast<off_t>(*at)) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_fs_error("Failed to write", shown, n == 0 ? EIO : errno);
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
  UniqueFd dir;      // Create: the target's folder, which holds the work file
  std::string work;  // Create: the work file's name, renamed over |name| at the end
  std::string name;  // Create: the target's name in |dir| (a link's target: it is written through)
  std::string shown;  // the target as messages show it
  std::string_view rel;  // Create: the target as requested, beneath the root
  std::size_t made = 0;  // Create: folders made above it, whose new entries are flushed too
  std::optional<mode_t> keep_mode;  // Create over an existing file: its permission bits
  std::optional<std::pair<uid_t, gid_t>> keep_owner;  // Create over an existing file: its owner and group

  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() {
    close_quietly(fd);
    if (!work.empty()) ::unlinkat(dir.get(), work.c_str(), 0);
  }
};

[[noreturn]] void fail_at(std::string_view what, const std::string& shown, int error = errno) {
  throw_fs_error(what, shown, error);
}

// The folder and name a new file takes the place of: |rel|'s own, or where a link there leads, so
// that overwriting writes through a link as opening it would instead of replacing the link.
RootDir::Parent target_place(const RootDir& root, std::string_view rel, const std::string& shown, struct stat& own,
                             bool& exists, std::size_t& made) {
  RootDir::Parent parent = root.open_parent(rel, true, &made);
  if (!exists) return parent;  // nothing was there a moment ago: no old file to look at
  exists = ::fstatat(parent.fd.get(), parent.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists || !S_ISLNK(own.st_mode)) return parent;
  if (root.allow_symlink()) {
    std::error_code ec;
    const fs::path real = fs::canonical(shown, ec);
    if (ec) fail_at("Failed to create", shown, ec.value());
    parent.fd.reset(::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.fd) fail_at("Failed to create", shown);
    parent.name = real.filename().native();
  } else {
    // Only a link inside the root is followed, to a place reached again beneath it.
    const std::optional<RootDir::Resolved> resolved = root.resolve_links(rel);
    if (!resolved || resolved->full == rel) fail_at("Failed to create", shown, ELOOP);
    parent = root.open_parent(resolved->full, false);
  }
  exists = ::fstatat(parent.fd.get(), parent.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(own.st_mode) && !root.allow_symlink()) fail_at("Failed to create", shown, ELOOP);
  return parent;
}

// Opens the file the body goes to, creating the folders above it first for a new file. A PATCH
// whose conditions no longer hold for the file it opened is refused here (the status), before a
// byte is written; 0 when the upload goes ahead.
unsigned open_upload(UploadFile& file, const RootDir& root, std::string_view rel, UploadMode mode, bool target_exists,
                     const PlaceRules& rules) {
  file.mode = mode;
  file.shown = root.shown(rel);
  if (mode == UploadMode::Create) {
    struct stat own {};
    bool exists = target_exists;
    file.rel = rel;
    RootDir::Parent parent = target_place(root, rel, file.shown, own, exists, file.made);
    struct stat st {};
    if (exists && ::fstatat(parent.fd.get(), parent.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      file.keep_mode = st.st_mode & 07777;  // overwriting keeps the old file's permissions
      file.keep_owner = std::pair{st.st_uid, st.st_gid};  // and its owner and group
    }
    WorkFile work = create_work_file(parent.fd.get(), file.shown);
    file.dir = std::move(parent.fd);
    file.name = std::move(parent.name);
    file.fd = work.fd;
    file.work = std::move(work.name);
    return 0;
  }
  // The file is there already: nothing above it is created (a folder that vanished meanwhile stays
  // gone). Non-blocking, so a FIFO with no reader fails at once instead of hanging; only regular
  // files are written into.
  const int flags = O_WRONLY | O_NONBLOCK | (mode == UploadMode::Append ? O_APPEND : 0);
  file.fd = root.open(rel, flags);
  if (file.fd < 0) fail_at("Failed to open", file.shown);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail_at("Failed to open", file.shown);
  if (!S_ISREG(st.st_mode)) fail_at("Failed to open", file.shown, EINVAL);
  // The file as opened is the one written: judged again now, not as it was when the request came.
  if (!rules.unconditional()) {
    const Placement verdict = judge_placement(rules, &st);
    if (verdict != Placement::Replace) return static_cast<unsigned>(verdict);
  }
  const int plain = ::fcntl(file.fd, F_GETFL);
  if (plain >= 0) ::fcntl(file.fd, F_SETFL, plain & ~O_NONBLOCK);
  return 0;
}

// Gives the work file |work| of |dir| the name |name| only while no entry has it; -1 with errno
// EEXIST when one has, whoever made it.
int take_free_name(int dir, const std::string& work, const std::string& name) {
  if (::renameat2(dir, work.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot rename without replacing: a second link never replaces either.
  if (::linkat(dir, work.c_str(), dir, name.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, work.c_str(), 0);
  return 0;
}

// Renames the finished work file over |name| as |rules| allow, judging what is there in the same
// step: 0 once it is in place, else the status of the refusal (the work file is left for the
// caller to drop). What is judged is looked at just before the rename, under the name's lock; only
// another program's file put there between those two calls can be replaced unjudged.
unsigned place_work_file(int dir, const std::string& work, const std::string& name, const PlaceRules& rules,
                         const std::string& shown) {
  const NameLock lock(name);
  if (rules.unconditional()) {
    if (::renameat(dir, work.c_str(), dir, name.c_str()) != 0) fail_at("Failed to replace", shown);
    return 0;
  }
  // Each round judges what is there; a name found free is taken only while it stays free, and a
  // file that came meanwhile is judged in the next round.
  for (int round = 0; round < 8; ++round) {
    struct stat st {};
    const bool present = ::fstatat(dir, name.c_str(), &st, 0) == 0;
    if (!present && errno != ENOENT) fail_at("Failed to replace", shown);
    const Placement verdict = judge_placement(rules, present ? &st : nullptr);
    if (verdict == Placement::Replace) {
      if (::renameat(dir, work.c_str(), dir, name.c_str()) != 0) fail_at("Failed to replace", shown);
      return 0;
    }
    if (verdict != Placement::Create) return static_cast<unsigned>(verdict);
    if (take_free_name(dir, work, name) == 0) return 0;
    if (errno != EEXIST) fail_at("Failed to create", shown);
  }
  // The name keeps coming and going: whatever is there was not what the client judged.
  if (rules.replace == PlaceRules::Replace::Never) return rules.never_status;
  return rules.conditions ? 412 : 403;
}

// The body is whole: a work file takes the target's place, as |rules| allow; 0 when it did, else
// the status of the refusal. With |durable| the bytes are on disk before the name, and the name
// before this returns.
unsigned finish_upload(UploadFile& file, const RootDir& root, const PlaceRules& rules, bool durable) {
  if (file.mode != UploadMode::Create) {
    if (durable) sync_file(file.fd, file.shown);
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) fail_at("Failed to write", file.shown);
    return 0;
  }
  // Where the server may set them: a server that is not the owner's peer keeps its own, as any
  // program that saves by rename does. The owner first, since a change of owner clears set-id bits.
  if (file.keep_owner) (void)::fchown(file.fd, file.keep_owner->first, file.keep_owner->second);
  if (file.keep_mode) ::fchmod(file.fd, *file.keep_mode);
  // Flushed before the judgement, which is then as close to the rename as it can be.
  if (durable) sync_file(file.fd, file.shown);
  const int fd = std::exchange(file.fd, -1);
  // Some file systems report a failed write-back only here.
  if (::close(fd) != 0) fail_at("Failed to write", file.shown);
  const unsigned refused = place_work_file(file.dir.get(), file.work, file.name, rules, file.shown);
  if (refused != 0) return refused;
  file.work.clear();
  if (durable) {
    sync_folder(file.dir.get(), file.shown);
    sync_made_folders(root, file.rel, file.made);
  }
  return 0;
}

// The body broke: a large new file keeps what arrived under the target's name, so it can be
// resumed, but only while that name is free: a file stored there since (a newer upload that was
// answered, or the old file this one was to replace) is never replaced by a part. A small part is
// dropped. A PATCH keeps what it wrote.
void abandon_upload(UploadFile& file) {
  if (file.mode != UploadMode::Create) {
    close_quietly(file.fd);
    return;
  }
  struct stat st {};
  const bool keep = ::fstat(file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kPartialUploadLimit;
  close_quietly(file.fd);
  const int dir = file.dir.get();
  // Where the file system cannot promise no-replace (EINVAL), the part is dropped as well.
  if (!keep || ::renameat2(dir, file.work.c_str(), dir, file.name.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlinkat(dir, file.work.c_str(), 0);
  }
  file.work.clear();
}

thread_local std::mt19937_64 work_name_random{std::random_device{}()};

Response refusal(unsigned status) { return status == 403 ? forbidden() : with_status(status); }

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

asio::awaitable<Response> upload(asio::thread_pool& pool, const RootDir& root, std::string_view rel,
                                 std::optional<std::uint64_t> offset, BodyReader& body, std::uint64_t current_size,
                                 bool target_exists, PlaceRules rules, bool durable) {
  const metrics::InProgress in_progress(metrics::kUploadsInProgress);
  const UploadMode mode = upload_mode(offset, current_size);
  UploadFile file;
  const unsigned refused_early =
      co_await run_quick_fs(pool, [&] { return open_upload(file, root, rel, mode, target_exists, rules); });
  if (refused_early != 0) co_return refusal(refused_early);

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
      failure = "Failed to upload `" + file.shown + "`: " + e.what();
      const auto* broken = dynamic_cast<const boost::system::system_error*>(&e);
      malformed = broken && broken->code() == boost::system::errc::protocol_error;
    }
    if (filled == 0) break;
    auto write = [&] { write_fully(file.fd, buffer.get(), filled, position, file.shown); };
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
  // Flushing waits on the disk: it never holds up a request's thread.
  const auto finish = [&] { return finish_upload(file, root, rules, durable); };
  unsigned refused = 0;
  if (durable) {
    refused = co_await run_blocking(pool, finish);
  } else {
    refused = co_await run_quick_fs(pool, finish);
  }
  if (refused != 0) co_return refusal(refused);
  Response response;
  response.status = mode == UploadMode::Create ? 201 : 204;
  co_return response;
}

void make_directory(const RootDir& root, std::string_view rel, bool durable) {
  std::size_t made = 0;
  RootDir::Parent parent = root.open_parent(rel, true, &made);
  if (::mkdirat(parent.fd.get(), parent.name.c_str(), 0777) != 0) fail_at("Failed to create folder", root.shown(rel));
  if (durable) {
    sync_folder(parent.fd.get(), root.shown(rel));
    sync_made_folders(root, rel, made);
  }
}

void create_empty_file(const RootDir& root, std::string_view rel, bool durable) {
  std::size_t made = 0;
  RootDir::Parent parent = root.open_parent(rel, true, &made);
  const int fd = ::openat(parent.fd.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) fail_at("Failed to create", root.shown(rel));
  if (fd < 0) return;
  ::close(fd);
  if (durable) {
    sync_folder(parent.fd.get(), root.shown(rel));
    sync_made_folders(root, rel, made);
  }
}

unsigned delete_path(const RootDir& root, std::string_view rel, const PlaceRules& rules, bool durable) {
  RootDir::Parent parent = root.open_parent(rel, false);
  const std::string shown = root.shown(rel);
  std::optional<NameLock> lock;
  if (!rules.unconditional()) {
    // Judged as the request was, through a link at the end, just before the removal. A file goes
    // under its name's lock, so no upload of this server replaces it in between; a folder's tree
    // may take long to remove and is not held up for.
    lock.emplace(parent.name);
    struct stat st {};
    const bool present = ::fstatat(parent.fd.get(), parent.name.c_str(), &st, 0) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR) fail_at("Failed to remove", shown);
    const Placement verdict = judge_placement(rules, present ? &st : nullptr);
    if (verdict != Placement::Replace && verdict != Placement::Create) return static_cast<unsigned>(verdict);
    struct stat own {};
    if (::fstatat(parent.fd.get(), parent.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode)) {
      lock.reset();
    }
  }
  remove_tree(parent.fd.get(), parent.name, shown);
  lock.reset();
  if (durable) sync_folder(parent.fd.get(), shown);
  return 0;
}

WorkFile create_work_file(int dir, std::string_view shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name(kWorkFilePrefix);
    std::uint64_t bits = work_name_random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xF];
    // 0666 like any new file, so the umask decides as it would for a direct create.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(name)};
    if (errno != EEXIST) throw_fs_error("Failed to create", shown);
  }
  throw_fs_error("Failed to create", shown, EEXIST);
}

unsigned copy_file_replacing(const RootDir& root, std::string_view from, std::string_view to, const PlaceRules& rules,
                             bool durable) {
  const std::string from_shown = root.shown(from);
  int in = root.open(from, O_RDONLY | O_NONBLOCK);
  if (in < 0) fail_at("Failed to copy", from_shown);
  struct Closer {
    int& fd;
    ~Closer() { close_quietly(fd); }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) fail_at("Failed to copy", from_shown);
  if (!S_ISREG(st.st_mode)) fail_at("Failed to copy", from_shown, EINVAL);

  UploadFile out;
  out.shown = root.shown(to);
  out.rel = to;
  RootDir::Parent parent = root.open_parent(to, true, &out.made);
  WorkFile work = create_work_file(parent.fd.get(), out.shown);
  out.dir = std::move(parent.fd);
  out.name = std::move(parent.name);
  out.fd = work.fd;
  out.work = std::move(work.name);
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
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail_at("Failed to copy", from_shown);
      in_kernel = false;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_at("Failed to copy", from_shown);
    if (n == 0) break;
    write_fully(out.fd, buffer.data(), static_cast<std::size_t>(n), at_end, out.shown);
  }
  return finish_upload(out, root, rules, durable);
}

}  // namespace tovu::server
