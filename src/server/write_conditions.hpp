#pragma once

// Conditional writes: whether a PUT, PATCH, DELETE or the destination of a COPY or MOVE may go
// ahead given If-Match and If-None-Match and what is there now. A client that saw one version of
// a file says so with If-Match, a client that means to create says so with If-None-Match: *; a
// write that would replace anything else is refused with 412 and changes nothing.
//
// The judgement is pure; the caller supplies what is at the path, read just before the write.

#include <string>
#include <sys/stat.h>

#include "server/message.hpp"

namespace tovu::server {

// What a write would replace: nothing, or something with an entity tag in the form downloads send
// (strong, "<mtime_ms>-<size>" in double quotes), or something without one (a folder, a device).
struct CurrentEntity {
  bool exists = false;
  std::string etag;  // empty when it has none
};

// The entity at a path from its metadata (links followed); nullptr means nothing is there.
CurrentEntity current_entity(const struct stat* st);

// True when the request carries a condition that a write must honour, so the caller knows
// whether reading the current state is needed at all.
bool has_write_conditions(const Headers& headers);

// Whether the write may proceed; false means 412 Precondition Failed.
//   If-Match "*": something must be there. A list: one of its tags must equal the current tag,
//   strongly (a weak tag never matches, nor does a path without a tag). A value that is not
//   visible text, or holds no valid tag, matches nothing: a condition the server cannot read is
//   never taken as met.
//   If-None-Match "*": nothing may be there. A list: none of its tags may equal the current tag,
//   weakly ("W/" ignored).
// Several header lines of one name count as one list.
bool write_conditions_hold(const Headers& headers, const CurrentEntity& current);

}  // namespace tovu::server
