// Large answers shared by many connections. A text of many MiB outlives the
// request that built it while slow readers hold it; when the last holder
// lets go, its memory goes back to the system rather than staying with the
// allocator, so that a burst of large answers leaves the server as small as
// it was before.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorva {

std::shared_ptr<const std::string> sharedText(std::string text);
// After a text of `bytes` was built: what building it took and freed goes
// back as well, when it was large.
void releaseAfterBuilding(std::size_t bytes);

}  // namespace quorva
