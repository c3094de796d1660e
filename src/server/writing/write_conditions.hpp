#pragma once

// Conditional writes: whether a PUT, PATCH, DELETE or the destination of a COPY or MOVE may go
// ahead given If-Match and If-None-Match and what is there now. A client that saw one version of
// a file says so with If-Match, a client that means to create says so with If-None-Match: *; a
// write that would replace anything else is refused with 412 and changes nothing.
//
// The judgement is pure; the caller supplies what is at the path, read just before the write.

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "server/http/message.hpp"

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

// One version of one file: the same inode with the same time and size. Two files can share an
// entity tag (same millisecond, same size); they never share this.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  off_t size = 0;
  static FileVersion of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mtim, st.st_size}; }
  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.size == b.size;
  }
};

// What a write that is about to put a new entry in place of a name may do there, judged at the
// last moment, in the same step as the rename, so that a check made earlier cannot be outrun.
struct PlaceRules {
  // The request's If-Match / If-None-Match; null when it has none.
  const Headers* conditions = nullptr;
  // What may be replaced: anything; only an empty regular file (the client may create but not
  // delete content); nothing.
  enum class Replace { Any, EmptyOnly, Never } replace = Replace::Any;
  // The status a refusal of Replace::Never answers with.
  unsigned never_status = 412;
  // The file the client's If-Match was checked against before the body came: another file there
  // now is not replaced, even one with an equal tag.
  std::optional<FileVersion> seen;

  // Nothing to judge: the name is simply taken, whatever is there.
  bool unconditional() const { return !conditions && replace == Replace::Any; }
};

// The verdict on what is at the name now (|now| null: nothing).
//   Create: nothing is there; take the name only while it stays free.
//   Replace: replace what is there.
//   otherwise the status to refuse with (403 or 412); nothing is changed.
enum class Placement : unsigned { Create = 1, Replace = 2, Forbidden = 403, PreconditionFailed = 412 };
Placement judge_placement(const PlaceRules& rules, const struct stat* now);

}  // namespace tovu::server
