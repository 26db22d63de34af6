// The packet's JSON members in two runs, around where "fileData" goes: the
// frame builders write the file's Base64 between them.
#pragma once

#include <string>

#include "peer/network_packet.h"

namespace quorva {

// Members 1-4: everything before "fileData", from the opening brace on.
std::string encodeHead(const NetworkPacket& packet);
// Members 6-13, without the closing brace.
std::string encodeTail(const NetworkPacket& packet);

}  // namespace quorva
