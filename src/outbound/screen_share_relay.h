// "/api/screenshare/send": screen-share packets to other clients over one
// kept connection per target device and endpoint, written one-way.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "outbound/outbound_services.h"
#include "peer/network_packet.h"
#include "peer/framing.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace quorva {

struct ScreenShareRequest {
    std::string endpoint, targetName, type, status, sessionId;
    std::string deviceId;  // the device the page picked; may be empty
    std::optional<std::string> frame;
};

class ScreenShareRelay {
public:
    explicit ScreenShareRelay(OutboundServices& services) : services_(services) {}

    HttpAnswer relay(const ScreenShareRequest& request);
    // The JSON body of a POST: endpoint, targetName, type, status, sessionId
    // and, for a picture, frame.
    HttpAnswer handleScreenShareSend(std::string_view body);
    std::vector<Route> routes();

    std::size_t cachedConnections() const;

private:
    // One cached connection; the guard keeps two packets from interleaving.
    struct Connection {
        std::unique_ptr<platform::TcpConnection> socket;
        std::mutex writeGuard;
        std::atomic<std::size_t> frames{0};  // pictures sent since the share started
    };
    std::shared_ptr<Connection> cached(const std::string& address);
    void forget(const std::string& address, const std::shared_ptr<Connection>& conn);
    static BasicStatus<FrameWriteError> write(Connection& conn, const NetworkPacket& packet);

    OutboundServices& services_;
    mutable std::mutex screenShareLock_;
    std::map<std::string, std::shared_ptr<Connection>> screenShareConns_;
};

}  // namespace quorva
