// The one record exchanged between clients, and the limits of the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorva {

inline constexpr std::size_t maxPacketLength = 52'428'800;
// A packet whose device name, type or request id is longer is unreadable.
inline constexpr std::size_t maxPacketNameLength = 1024;
inline constexpr std::chrono::seconds packetReadTimeout{300};

// Optional fields tell absent (nullopt) from present and empty ("").
struct NetworkPacket {
    std::string Type;
    std::string DeviceName;
    std::optional<std::string> TextContent;
    std::optional<std::string> FileExtension;
    std::optional<std::string> FileData;  // Base64
    std::optional<std::string> AppName;
    std::optional<bool> RunInTerminal;
    std::optional<std::string> OcrText;
    std::string Status;
    std::string RequestID;
    std::optional<std::string> TargetDeviceName;
    std::optional<std::string> RouteVia;
    std::optional<std::string> SenderUUID;

    bool operator==(const NetworkPacket&) const = default;
};

}  // namespace quorva
