// PROPFIND: a file's properties, and a folder's, whose entries stream.

#include "server/core/propfind.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "server/core/file_server.hpp"
#include "server/http/responses.hpp"
#include "server/writing/webdav.hpp"
#include "util/blocking.hpp"
#include "util/fs_error.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovu::server {

namespace {

// The served root's own item is named "." by its relative path; it has no name.
void name_root(PathItem& item) {
  if (item.name == ".") item.name.clear();
}

// Hands out one piece at a time. read_some copies from pending_ starting at taken_; once every
// byte is taken, it clears the buffer and makes the next piece on the pool. finished_ is set along
// with the closing tag, so an exhausted buffer after that ends the body.
class PropfindStream final : public BodyStream {
 public:
  PropfindStream(asio::thread_pool& pool, std::string made, EntryCursor cursor, std::string uri_prefix,
                 std::size_t piece)
      : pool_(pool),
        cursor_(std::move(cursor)),
        uri_prefix_(std::move(uri_prefix)),
        piece_(piece),
        pending_(std::move(made)) {}

  // The length is unknown until the folder has been read through, so the body reports none.
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    if (taken_ == pending_.size()) {
      if (finished_ || out.empty()) co_return 0;
      pending_.clear();
      taken_ = 0;
      // Reading the folder blocks, so it runs on the pool, and the coroutine resumes with pending_
      // refilled.
      co_await run_blocking(pool_, [this] { make_piece(); });
      // Only a piece size of zero leaves the buffer empty here: no entry is appended, and the
      // cursor is never found ended.
      if (pending_.empty()) co_return 0;
    }
    // For example, with 16384 bytes pending, 15000 taken and a 4096-byte buffer, 1384 bytes are
    // copied, and the next read makes a new piece.
    const std::size_t n = std::min(out.size(), pending_.size() - taken_);
    std::memcpy(out.data(), pending_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

 private:
  void make_piece() {
    // False means the cursor has ended, so the closing tag follows the last elements in the same
    // piece.
    if (!append_dav_entries(pending_, cursor_, uri_prefix_, piece_)) {
      pending_ += multistatus_closing();
      finished_ = true;
    }
  }

  asio::thread_pool& pool_;
  EntryCursor cursor_;
  std::string uri_prefix_;
  std::size_t piece_;
  std::string pending_;  // made and not yet read
  std::size_t taken_ = 0;
  bool finished_ = false;
};

}  // namespace

// The size is checked before each entry, so a piece ends at most one element past |piece|. With
// 2000 asked, 1950 held and a 300-byte element next, it stops at 2250. True only says the cursor
// may hold more: a later call can still append nothing and return false.
bool append_dav_entries(std::string& out, EntryCursor& cursor, std::string_view uri_prefix, std::size_t piece) {
  PathItem item;
  while (out.size() < piece) {
    if (!cursor.next(item)) return false;
    // An entry with an empty name is skipped and adds nothing to the piece.
    if (item.name.empty()) continue;
    append_dav_xml(out, item, uri_prefix);
  }
  return true;
}

std::unique_ptr<BodyStream> make_propfind_stream(asio::thread_pool& pool, std::string made, EntryCursor cursor,
                                                 std::string uri_prefix, std::size_t piece) {
  return std::make_unique<PropfindStream>(pool, std::move(made), std::move(cursor), std::move(uri_prefix), piece);
}

asio::awaitable<Response> FileServer::propfind_dir(const fs::path& dir, const Headers& headers,
                                                   const auth::PathPermTree& tree) {
  const std::optional<int> depth = parse_depth(headers);
  if (!depth) co_return bad_request(kInvalidDepth);
  EntryRules rules = entry_rules();
  rules.count_folder_entries = false;  // a folder's size is not part of its properties
  const std::string_view prefix = settings_.uri_prefix;
  // The first piece is made here. A folder whose answer fits in it goes out whole, with its
  // length; a longer one streams the rest from the open folder.
  struct FirstPiece {
    std::string text;
    std::optional<EntryCursor> rest;
    bool unreadable = false;
  };
  FirstPiece first = co_await run_blocking(blocking_pool_, [&] {
    FirstPiece out;
    ItemResult self = path_item_of(dir, rules.root, rules);
    if (self.error) throw_fs_error("Failed to read", dir.native(), self.error.value());
    out.text.reserve(kPropfindPiece + 1024);
    out.text += multistatus_opening();
    if (self.item) {
      name_root(*self.item);
      append_dav_xml(out.text, *self.item, prefix);
    }
    // Any other depth gives the folder's own element alone, without opening the folder.
    if (*depth == 1) {
      std::error_code error;
      EntryCursor cursor(dir, rules.root, tree, rules, error);
      // A folder that cannot be listed is answered with 403 rather than thrown as an error.
      if (error) {
        out.unreadable = true;
        return out;
      }
      // The cursor is kept only when it did not end within the first piece. Otherwise the closing
      // tag goes on here, and the whole answer is one string with its length.
      if (append_dav_entries(out.text, cursor, prefix, kPropfindPiece)) out.rest.emplace(std::move(cursor));
    }
    if (!out.rest) out.text += multistatus_closing();
    return out;
  });
  if (first.unreadable) co_return forbidden();
  Response r;
  r.status = 207;
  r.set_header("content-type", "application/xml; charset=utf-8");
  if (first.rest) {
    r.body = make_propfind_stream(blocking_pool_, std::move(first.text), std::move(*first.rest),
                                  std::string(prefix));
  } else {
    r.body = std::move(first.text);
  }
  co_return r;
}

asio::awaitable<Response> FileServer::propfind_file(const fs::path& file) {
  const EntryRules rules = entry_rules();
  ItemResult r = co_await run_blocking(blocking_pool_, [&] { return path_item_of(file, rules.root, rules); });
  if (r.error) throw_fs_error("Failed to read", file.native(), r.error.value());
  // No item and no error is answered with 404.
  if (!r.item) co_return not_found();
  Response response;
  multistatus(to_dav_xml(*r.item, settings_.uri_prefix), response);
  co_return response;
}

}  // namespace tovu::server
