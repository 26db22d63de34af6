// What other machines may have waiting for the user: a few requests and a
// share of the memory per address, a cap for all, and a rate for packets
// that announce themselves (a dialog, an event or a log line each). A
// refused request is answered at once and raises no event; its log line
// comes at most once per address and minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/per_address.h"

namespace quorva {

struct PeerServices;

struct ApprovalLimits {
    // Requests waiting for the user's decision.
    std::uint64_t waitingPerAddress = 3;
    std::uint64_t waitingTotal = 32;
    // Memory held by waiting requests (decoded files, texts, stations).
    std::uint64_t bytesPerAddress = std::uint64_t{96} << 20;
    std::uint64_t bytesTotal = std::uint64_t{256} << 20;
    // Bytes of frame bodies being read at once: many large frames from a few
    // addresses cannot take the memory before any check sees them.
    std::uint64_t framesPerAddress = std::uint64_t{64} << 20;
    std::uint64_t framesTotal = std::uint64_t{256} << 20;
    // How long a frame waits for room in that budget before it is refused;
    // short, as a connection that waits cannot be woken to make room.
    std::chrono::milliseconds frameWait{1000};
    // Texts, links, code and stations above this are refused: the senders
    // never send more (their own snippet limit).
    std::size_t maxTextBytes = std::size_t{1} << 20;
    // How much of a text the page gets with the request; the rest on demand.
    std::size_t previewBytes = std::size_t{4} << 10;
    // Packets that raise an event or a log line, per address: a burst, then
    // this many a second.
    double announcementsPerSecond = 1;
    double announcementBurst = 20;
    // Log lines about connections ("opened", an unreadable frame) per
    // address: one a connection, a burst, then this many a second.
    double connectionLinesPerSecond = 0.2;
    double connectionLineBurst = 20;
};

// A place among the waiting requests, given back when it goes.
struct WaitingPlace {
    QuotaTicket count;
    QuotaTicket bytes;
};

class ApprovalGate {
public:
    explicit ApprovalGate(const ApprovalLimits& limits);

    const ApprovalLimits& limits() const { return limits_; }
    // Whether one more announcing packet from `address` may go on now.
    bool allowAnnouncement(const std::string& address) { return announcements_.allow(limitKey(address)); }
    // Whether a new connection from `address` gets its log line.
    bool allowConnectionLine(const std::string& address) { return connectionLines_.allow(limitKey(address)); }
    // A place for a request that holds `bytes`, or which cap is full.
    struct Admission {
        std::optional<WaitingPlace> place;
        AddressQuota::Refusal refusal = AddressQuota::Refusal::none;
    };
    Admission admit(const std::string& address, std::uint64_t bytes);
    // Whether the refusal line `kind` for `address` is due (once a minute).
    bool refusalLineDue(const std::string& address, std::string_view kind);

    std::uint64_t waitingBytes() const { return bytes_.held(); }
    // What frames being read hold, counted by FrameAllowance.
    AddressQuota& framesInFlight() { return frames_; }

private:
    ApprovalLimits limits_;
    AddressQuota waiting_;
    AddressQuota bytes_;
    AddressQuota frames_;
    AddressRate announcements_;
    AddressRate connectionLines_;
    OncePer refusalLines_{std::chrono::minutes(1)};
};

// Writes `line` ("Warning") when it is due for `address` and `kind`.
void logRefusal(PeerServices& services, const std::string& address, std::string_view kind, const std::string& line);

// A place for a request from `address` holding `bytes`, or nullopt after
// the refusal line; `what` names the request in that line.
std::optional<WaitingPlace> admitRequest(PeerServices& services, const std::string& address, std::uint64_t bytes,
                                         const std::string& what);

}  // namespace quorva
