#include "server/writing/write_conditions.hpp"

#include <string_view>

#include "server/downloads/download.hpp"
#include "util/ascii.hpp"

namespace tovu::server {

namespace {

bool is_visible_text(std::string_view s) {
  for (const unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// One list item as an entity tag: its opaque part with the quotes, and whether it was weak.
// Anything else yields an empty opaque part, which equals no tag.
std::string_view opaque_tag(std::string_view item, bool& weak) {
  weak = item.starts_with("W/");
  if (weak) item.remove_prefix(2);
  if (item.size() < 2 || item.front() != '"' || item.back() != '"') return {};
  for (const unsigned char c : item.substr(1, item.size() - 2)) {
    if (c == '"' || c < 0x21 || c == 0x7F) return {};
  }
  return item;
}

// What the comma-separated items of every |name| line say about |current_tag|. Several lines of
// one name count as one list.
struct ListMatch {
  bool present = false;
  bool unreadable = false;  // a line holds bytes outside visible text
  bool wildcard = false;
  bool strong = false;
  bool weak = false;  // equal when "W/" is ignored
};

ListMatch match_list(const Headers& headers, std::string_view name, std::string_view current_tag) {
  ListMatch m;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    m.present = true;
    if (!is_visible_text(value)) {
      m.unreadable = true;
      continue;
    }
    std::string_view list = value;
    while (true) {
      const auto comma = list.find(',');
      const std::string_view item = trim_blanks(list.substr(0, comma));
      bool weak = false;
      const std::string_view tag = opaque_tag(item, weak);
      if (item == "*") {
        m.wildcard = true;
      } else if (!tag.empty() && tag == current_tag) {
        (weak ? m.weak : m.strong) = true;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return m;
}

}  // namespace

CurrentEntity current_entity(const struct stat* st) {
  CurrentEntity entity;
  if (!st) return entity;
  entity.exists = true;
  if (S_ISREG(st->st_mode)) entity.etag = make_validators(st->st_mtim, static_cast<std::uint64_t>(st->st_size)).etag;
  return entity;
}

bool has_write_conditions(const Headers& headers) {
  for (const auto& [key, value] : headers) {
    if (key == "if-match" || key == "if-none-match") return true;
  }
  return false;
}

bool write_conditions_hold(const Headers& headers, const CurrentEntity& current) {
  // Nothing there has no tag, and a folder has none either: no listed tag can equal it.
  const std::string_view tag = current.exists ? std::string_view(current.etag) : std::string_view();
  const ListMatch if_match = match_list(headers, "if-match", tag);
  if (if_match.present) {
    if (if_match.unreadable) return false;
    const bool met = (if_match.wildcard && current.exists) || if_match.strong;
    if (!met) return false;
  }
  const ListMatch if_none_match = match_list(headers, "if-none-match", tag);
  if (if_none_match.wildcard && current.exists) return false;
  return !if_none_match.strong && !if_none_match.weak;
}

Placement judge_placement(const PlaceRules& rules, const struct stat* now) {
  if (!now) {
    if (rules.conditions && !write_conditions_hold(*rules.conditions, current_entity(nullptr))) {
      return Placement::PreconditionFailed;
    }
    return Placement::Create;
  }
  switch (rules.replace) {
    case PlaceRules::Replace::Any:
      break;
    case PlaceRules::Replace::EmptyOnly:
      // Content that is there, or came meanwhile, is deleted only with the right to delete.
      if (!S_ISREG(now->st_mode) || now->st_size != 0) return Placement::Forbidden;
      break;
    case PlaceRules::Replace::Never:
      return rules.never_status == 403 ? Placement::Forbidden : Placement::PreconditionFailed;
  }
  if (rules.conditions && !write_conditions_hold(*rules.conditions, current_entity(now))) {
    return Placement::PreconditionFailed;
  }
  if (rules.seen && !(FileVersion::of(*now) == *rules.seen)) return Placement::PreconditionFailed;
  return Placement::Replace;
}

}  // namespace tovu::server
