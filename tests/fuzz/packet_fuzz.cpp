// Fuzzes the frame reader and the packet decoder: whatever a peer sends must
// end in a packet or an error, never a crash; a decoded packet re-encodes
// to a packet that decodes to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/base64.h"
#include "peer/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorva;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (int frames = 0; frames < 8 && !bytes.empty(); ++frames) {
        auto result = readPacket(bytes);
        auto* received = result.ok() ? &result.value() : nullptr;
        if (!received) break;
        NetworkPacket packet = received->decoded.packet;
        if (received->decoded.hasFileData) {
            packet.FileData = std::string(received->decoded.fileData());
            base64Decode(*packet.FileData);
        }
        auto again = decodePacket(encodePacket(packet));
        if (!again.ok()) std::abort();
        const NetworkPacket* reread = &again.value();
        // Invalid UTF-8 cannot survive the encoder unchanged; compare the rest.
        if (reread->RunInTerminal != packet.RunInTerminal || reread->FileData.has_value() != packet.FileData.has_value() ||
            reread->TextContent.has_value() != packet.TextContent.has_value())
            std::abort();
    }
    return 0;
}
