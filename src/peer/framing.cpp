#include "peer/framing.h"

#include "core/config.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "peer/big_endian.h"

#include <algorithm>
#include <cstring>

namespace quorva {

namespace {

constexpr std::size_t firstReadStep = 64 << 10;

// `readExactly(buffer, size)` returns the socket's error or nothing.
// A large body goes into the shelf's kept buffer when there is one; its
// pages are already there, so nothing more is taken for it.
bool makeRoom(ReceivedPacket& received, std::size_t limit, platform::BufferShelf* shelf) {
    if (shelf) received.body = shelf->take(limit);
    return received.body.capacity() >= limit || received.body.reserveAddressSpace(limit);
}

template <typename ReadExactly>
std::variant<ReceivedPacket, FrameError> readFrame(ReadExactly&& readExactly, platform::BufferShelf* shelf = nullptr) {
    std::uint8_t prefix[4];
    if (auto err = readExactly(prefix, 4)) return FrameError{FrameError::Kind::connection, err->message, err->kind};
    std::uint32_t length = readLength32(prefix);
    if (length > maxPacketLength) return FrameError{FrameError::Kind::tooLarge, "packet too large"};
    ReceivedPacket received;
    if (!makeRoom(received, length + decoderPadding(), shelf))
        return FrameError{FrameError::Kind::cut, "out of memory"};
    // The body is read in steps that at most double what has arrived, so
    // memory follows the bytes received, not the length announced.
    std::size_t got = 0;
    while (got < length) {
        std::size_t step = std::min<std::size_t>(length - got, std::max<std::size_t>(got, firstReadStep));
        if (!received.body.resize(got + step)) return FrameError{FrameError::Kind::cut, "out of memory"};
        if (auto err = readExactly(received.body.data() + got, step))
            return FrameError{FrameError::Kind::cut, err->message, err->kind};
        got += step;
    }
    if (!received.body.resize(length + decoderPadding())) return FrameError{FrameError::Kind::cut, "out of memory"};
    received.length = length;
    auto decoded = decodePacket(received.body.chars(), length);
    if (!decoded.ok()) return FrameError{FrameError::Kind::unreadable, decoded.message()};
    received.decoded = std::move(decoded.value());
    clipPeerLabels(received.decoded.packet);
    return received;
}

}  // namespace

void clipPeerLabels(NetworkPacket& packet) {
    auto clip = [](std::string& text) {
        if (text.size() > peerTextLimit) text = clipText(text);
    };
    clip(packet.DeviceName);
    clip(packet.Status);
    if (packet.TargetDeviceName) clip(*packet.TargetDeviceName);
    if (packet.AppName) clip(*packet.AppName);
}

std::variant<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn) {
    return readFrame([&](void* out, std::size_t size) { return conn.readExactly(out, size); });
}

std::variant<ReceivedPacket, FrameError> readPacket(platform::TcpConnection& conn, const FramePace& pace,
                                                    platform::BufferShelf* shelf) {
    std::size_t got = 0;
    std::optional<platform::Clock::time_point> started;
    return readFrame([&](void* out, std::size_t size) -> std::optional<platform::SocketError> {
        auto* at = static_cast<char*>(out);
        while (size > 0) {
            std::size_t step = std::min(size, framePiece);
            auto now = platform::Clock::now();
            conn.setReadDeadline(got < 4 + framePiece ? pace.firstBy
                                                      : std::min(now + pace.perPiece, *started + pace.whole));
            if (auto err = conn.readExactly(at, step)) return err;
            if (!started) started = platform::Clock::now();
            got += step;
            at += step;
            size -= step;
        }
        return std::nullopt;
    }, shelf);
}

std::variant<ReceivedPacket, FrameError> readPacket(std::string_view& bytes) {
    return readFrame([&](void* out, std::size_t size) -> std::optional<platform::SocketError> {
        if (bytes.size() < size) {
            bytes = {};
            return platform::SocketError{platform::SocketError::Kind::closed, "EOF"};
        }
        std::memcpy(out, bytes.data(), size);
        bytes.remove_prefix(size);
        return std::nullopt;
    });
}

std::string describe(const FrameWriteError& error) {
    if (error.kind == FrameWriteError::Kind::unencodable) return "Paket konnte nicht kodiert werden";
    return error.socket.message;
}

BasicStatus<FrameWriteError> writePacket(platform::TcpConnection& conn, const NetworkPacket& packet,
                                         std::optional<std::span<const std::uint8_t>> fileBytes) {
    auto frame = encodeFrame(packet, fileBytes);
    if (!frame) return FrameWriteError{FrameWriteError::Kind::unencodable, {}};
    if (auto err = conn.writeAll(frame->data(), frame->size()))
        return FrameWriteError{FrameWriteError::Kind::connection, *err};
    return {};
}

std::variant<std::unique_ptr<platform::TcpConnection>, platform::SocketError> dialPeer(
    const std::string& endpoint, std::chrono::milliseconds limit) {
    std::string host;
    int port = 0;
    if (!splitEndpoint(endpoint, host, port))
        return platform::SocketError{platform::SocketError::Kind::other, "ungültige Adresse " + endpoint};
    return platform::TcpConnection::connect(host, port, limit);
}

BasicStatus<FrameWriteError> sendPacketOverConn(platform::TcpConnection& conn, NetworkPacket packet) {
    auto deadline = platform::Clock::now() + std::chrono::seconds(5);
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
    return writePacket(conn, packet);
}

NetworkPacket makeReplyPacket(const NetworkPacket& request, const std::string& status,
                              const std::string& peerName, const std::string& deviceUUID) {
    NetworkPacket reply;
    reply.Type = request.Type;
    reply.DeviceName = wireName(peerName);
    reply.Status = status;
    reply.RequestID = request.RequestID;
    reply.TargetDeviceName = request.DeviceName;
    reply.SenderUUID = deviceUUID;
    return reply;
}

NetworkPacket makeDeviceListReply(const NetworkPacket& request, const std::string& peerName,
                                  const std::string& deviceUUID) {
    NetworkPacket reply;
    reply.Type = "deviceListSync";
    reply.DeviceName = wireName(peerName);
    reply.TextContent = jsonStringArray({peerName});
    reply.Status = "accepted";
    reply.RequestID = request.RequestID;
    reply.SenderUUID = deviceUUID;
    return reply;
}

}  // namespace quorva
