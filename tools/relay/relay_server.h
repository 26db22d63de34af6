// The relay: accepts connections, lets proven devices wait, and joins a
// sender with the device it asked for. One thread per connection; the
// counts below bound how many there are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capped_counter.h"
#include "lingering.h"
#include "pending_sessions.h"
#include "platform/socket.h"
#include "rate_limiter.h"
#include "relay_log.h"
#include "relay_options.h"
#include "waiting_devices.h"

namespace quorva::relay {

class RelayServer {
public:
    explicit RelayServer(RelayOptions options);

    // Opens the listening socket; the error text when it cannot.
    std::optional<std::string> bind();
    int port() const;
    // Serves until the process ends.
    void serve();
    RelayLog& log() { return log_; }

private:
    void admit(RelayLink link);
    void handle(RelayLink link, CountHeld handshake);
    void serveWait(RelayLink link, const Request& request, CountHeld handshake);
    void keepWaiting(const std::shared_ptr<ControlLink>& control);
    // A full relay makes room for a newcomer's control connection by ending
    // the oldest one of the address that holds the most, when that address
    // holds at least two more than the newcomer's; the count moves over.
    std::optional<Refusal> makeRoomFor(const std::string& limitKey, CountHeld& held);
    void serveConnect(RelayLink link, const Request& request, CountHeld handshake);
    void runSession(RelayLink sender, RelayLink data, const std::string& deviceId);
    // Tells the client why, logs it (once a minute per kind), and closes.
    void refuse(RelayLink& link, Refusal refusal, const std::string& what);
    platform::Clock::time_point handshakeDeadline() const;

    RelayOptions options_;
    RelayLog log_;
    CappedCounter handshakes_;
    CappedCounter controls_;
    CappedCounter sessions_;
    CappedCounter deviceSessions_;
    WaitingDevices waiting_;
    PendingSessions pending_;
    RateLimiter totalRate_;
    Lingering lingering_;
    std::atomic<std::uint64_t> numbers_{0};
    std::shared_ptr<platform::TcpListener> listener_;
};

}  // namespace quorva::relay
