#pragma once

// A folder's PROPFIND answer made while it is sent: the folder is read a batch of entries at a
// time and their elements written as the client takes the ones before, so however long the folder,
// the answer holds about one piece ahead of the client.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "server/listings/listing.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// What an answer holds ahead of the client: it is made in pieces of about this size.
inline constexpr std::size_t kPropfindPiece = 16 * 1024;

// Appends the elements of |cursor|'s next entries to |out| until it holds |piece| bytes or more.
// Entries whose names are not UTF-8 are left out: no href leads back to them. Returns false once
// the cursor has ended (and then |out| holds the rest of the elements). Blocking.
bool append_dav_entries(std::string& out, EntryCursor& cursor, std::string_view uri_prefix, std::size_t piece);

// The body that sends |made| and then the elements of the rest of |cursor|, each piece made on
// |pool| when the client has taken the one before, and ends with the closing tag.
std::unique_ptr<BodyStream> make_propfind_stream(boost::asio::thread_pool& pool, std::string made,
                                                 EntryCursor cursor, std::string uri_prefix,
                                                 std::size_t piece = kPropfindPiece);

}  // namespace tovu::server
