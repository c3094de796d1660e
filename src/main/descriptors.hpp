#pragma once

// Whether the process is running out of descriptors: every connection and every open file takes
// one, and when none is left no new client can even be accepted. Connections that only hold
// descriptors without moving are then the first to let go.

#include <cstdint>

namespace tovu {

// Whether |lowest_free| (-1 when none is free) shows the process short of descriptors under a
// limit of |limit|. The kernel hands out the lowest free number, so as descriptors fill up the
// lowest free one climbs towards the limit.
bool short_of_descriptors(long lowest_free, std::uint64_t limit);

// Looks at most once per second of this thread's watch clock (an open and a close of a
// descriptor then); in between, the last answer.
bool descriptors_short();

}  // namespace tovu
