// The editor and viewer page of a file: the page template with the file's Edit or View data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "server/core/file_server.hpp"
#include "server/downloads/content_type.hpp"
#include "server/http/responses.hpp"
#include "server/listings/listing.hpp"
#include "util/blocking.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

// Files up to this size may be edited in the page; larger ones only viewed.
constexpr std::uint64_t kMaxEditableSize = 4 * 1024 * 1024;

struct FileSample {
  std::uint64_t size = 0;
  std::string head;  // the first bytes, at most kSampleSize
};

// The first bytes of the open file |fd|, read from its start; |file| names it in messages.
FileSample read_sample(int fd, const std::filesystem::path& file) {
  const auto fail = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " `" + file.string() + "`");
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("Failed to read metadata of");
  FileSample sample;
  sample.size = static_cast<std::uint64_t>(st.st_size);
  sample.head.resize(kSampleSize);
  std::size_t filled = 0;
  while (filled < kSampleSize) {
    const ssize_t n = S_ISREG(st.st_mode) ? ::pread(fd, sample.head.data() + filled, kSampleSize - filled, static_cast<off_t>(filled))
                                          : ::read(fd, sample.head.data() + filled, kSampleSize - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Failed to read");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  sample.head.resize(filled);
  return sample;
}

}  // namespace

asio::awaitable<Response> FileServer::send_edit_page(const std::filesystem::path& file, const OpenFile& opened,
                                                     DataKind kind, bool head_only,
                                                     const std::optional<std::string>& user) {
  const FileSample sample = co_await run_blocking(blocking_pool_, [&] { return read_sample(opened.handle->fd(), file); });
  auto href = href_of(file, settings_.serve_path);
  if (!href) throw std::runtime_error("Path `" + file.string() + "` is not below the served root");

  IndexData data;
  data.href = std::move(*href);
  data.kind = kind;
  data.uri_prefix = settings_.uri_prefix;
  // The page offers these by the settings alone; the requests they lead to are checked anyway.
  data.allow_upload = settings_.allow_upload;
  data.allow_delete = settings_.allow_delete;
  data.auth = !settings_.auth_rules.users.empty();
  data.user = user;
  data.editable = sample.size <= kMaxEditableSize && is_text_sample(sample.head);

  std::string body = render_index_page(data);
  Response response;
  response.set_header("content-type", "text/html; charset=utf-8");
  response.set_header("content-length", std::to_string(body.size()));
  response.set_header("cache-control", "no-cache");
  if (!head_only) response.body = std::move(body);
  co_return response;
}

}  // namespace tovu::server
