// The client side of a relay (relay_protocol.h): a sender opens a session
// to a device and gets a connected socket back, over which it then runs its
// TLS as with a direct dial; a device that cannot be reached directly keeps
// a control connection (RelayWaiter) and takes the sessions announced there
// as connections, to be treated like ones its listener accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/device_signature.h"
#include "platform/socket.h"
#include "relay/relay_protocol.h"

namespace quorva::relay {

struct RelayEndpoint {
    std::string host;
    int port = 0;
};

struct RelayFailure {
    enum class Kind {
        unreachable,  // no connection to the relay, or it went away
        timeout,      // the relay (or the device behind it) did not answer in time
        refused,      // the relay said no; `refusal` tells why when the code is known
        broken,       // the relay answered something that is not the protocol
    };
    Kind kind = Kind::unreachable;
    std::optional<Refusal> refusal;
    std::string detail;  // for the log: the socket's error, the line received
};

// The text a user reads when a send through the relay failed.
std::string relayFailureText(const RelayFailure& failure);

using RelayConnection = std::variant<std::unique_ptr<platform::TcpConnection>, RelayFailure>;

// Asks the relay for `deviceId` and waits until the device has joined, all
// within `limit`. `pinnedKey` (raw 32 bytes) is the device's key when it is
// pinned: then only that key's device is reached. The connection comes back
// without deadlines, positioned at the first byte from the device.
RelayConnection openRelaySession(const RelayEndpoint& relay, const std::string& deviceId,
                                 const std::optional<std::string>& pinnedKey, std::chrono::milliseconds limit);

// One control connection, proven with the device key, for as long as the
// relay keeps it.
class RelayWaiter {
public:
    struct Timing {
        std::chrono::milliseconds connect{8000};     // each dial and handshake with the relay
        std::chrono::milliseconds ping{30000};       // a quiet control line is checked this often
        std::chrono::milliseconds pongWithin{10000};  // a relay that does not answer by then is gone
    };

    static std::variant<std::unique_ptr<RelayWaiter>, RelayFailure> open(
        const RelayEndpoint& relay, const std::string& deviceId, std::shared_ptr<const platform::DeviceSigner> key,
        Timing timing);
    static std::variant<std::unique_ptr<RelayWaiter>, RelayFailure> open(
        const RelayEndpoint& relay, const std::string& deviceId, std::shared_ptr<const platform::DeviceSigner> key) {
        return open(relay, deviceId, std::move(key), Timing{});
    }

    // Waits for the next session a sender asks for and returns its data
    // connection, joined. A failure with `lost()` true means the control
    // connection is gone (relay gone, stop()); otherwise only that one
    // session failed and the next call waits again.
    RelayConnection nextSession();
    bool lost() const { return lost_; }
    // Ends a waiting nextSession() from any thread; the waiter is lost.
    void stop();

private:
    RelayWaiter(RelayEndpoint relay, std::unique_ptr<platform::TcpConnection> control, Timing timing)
        : relay_(std::move(relay)), control_(std::move(control)), timing_(timing) {}
    RelayConnection joinSession(const std::string& token);
    RelayFailure lose(RelayFailure failure);

    RelayEndpoint relay_;
    std::unique_ptr<platform::TcpConnection> control_;
    Timing timing_;
    std::atomic<bool> lost_{false};
};

}  // namespace quorva::relay
