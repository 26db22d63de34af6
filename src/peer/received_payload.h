// What every received packet that carries content shares: its file bytes
// decoded from Base64, its extension, the app it came from, and its entry in
// the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "peer/framing.h"
#include "store/history.h"

namespace quorva {

// Decodes "fileData" into `out`. The Base64 text normally sits in the frame
// buffer, and the bytes are decoded in place into the same buffer, which then
// becomes `out`: a received file holds one buffer of its own size, not two.
// Returns the decoder's error message.
Status decodeFileData(ReceivedPacket& received, platform::LargeBuffer& out);

// The packet's file extension without a leading dot, or `fallback`.
std::string extensionOr(const NetworkPacket& p, std::string fallback);

// The sending app's name; "Clipboard" when the packet names none.
std::string appNameOf(const NetworkPacket& p);

// The history entry of a received packet, stamped now.
HistoryItem receivedHistoryItem(const NetworkPacket& p, std::string type, std::string content, std::string fileName,
                                std::int64_t size);

}  // namespace quorva
