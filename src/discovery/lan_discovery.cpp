#include "discovery/lan_discovery.h"

#include <array>

#include "core/activity_log.h"
#include "core/config.h"
#include "discovery/peer_directory.h"

namespace quorva {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = LanAnnouncement::Kind;

// How long one wait for a datagram lasts: a settings change is seen within it.
constexpr auto receiveSlice = std::chrono::milliseconds(100);

}  // namespace

// What the announcement says; a change of it is announced at once.
struct LanDiscovery::Shown {
    std::string name;
    std::string group;
    std::int64_t port = 0;
    bool operator==(const Shown&) const = default;
    static Shown of(const Config& c) { return {wireName(c.PeerName), c.GroupID, c.Port}; }
};

LanDiscovery::LanDiscovery(LanServices services)
    : services_(std::move(services)),
      peers_(services_.options.peers),
      intake_(services_.log, services_.deviceUUID, peers_, services_.options.intake) {}

void LanDiscovery::start() {
    std::lock_guard lock(mutex_);
    if (loop_.joinable() || stopping_) return;
    // Opened here, so the start's log lines are written when start returns.
    if (services_.settings.read().LocalDiscovery) openSocket();
    loop_ = std::thread([this] { run(); });
}

void LanDiscovery::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (loop_.joinable()) loop_.join();
}

void LanDiscovery::settingsChanged() {
    changed_ = true;
    wake_.notify_all();
}

bool LanDiscovery::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void LanDiscovery::pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [&] { return stopping_ || changed_.load(); });
}

void LanDiscovery::run() {
    Shown shown = Shown::of(services_.settings.read());
    if (socket_) announce(Kind::query);  // tells who we are and fills our list within a second
    while (!stopping()) {
        // Taken before the settings are read, so a change made meanwhile
        // wakes the next round.
        bool asked = changed_.exchange(false);
        const Config cfg = services_.settings.read();
        if (!cfg.LocalDiscovery) {
            closeSocket();
            pause(std::chrono::hours(1));
            continue;
        }
        if (!socket_) {
            // Interfaces may come up later (a laptop joins a network).
            if (!openSocket()) {
                pause(services_.options.announceInterval);
                continue;
            }
            shown = Shown::of(cfg);
            asked = false;
            announce(Kind::query);  // tells who we are and fills our list within a second
        }
        Shown now = Shown::of(cfg);
        if (now.group != shown.group) {
            peers_.clear();
            publish();
        }
        if (now != shown || asked) {
            announce(now.group != shown.group ? Kind::query : Kind::announce);
            shown = now;
        }
        auto t = Clock::now();
        if (t >= nextAnnounce_) followInterfaces();
        if (t >= nextAnnounce_ || (answerDue_ && t - lastSent_ >= services_.options.answerPause))
            announce(Kind::announce);
        receiveOne(cfg.GroupID);
        bool rivalsChanged = false;
        auto gone = peers_.expire(Clock::now(), &rivalsChanged);
        for (const auto& peer : gone)
            services_.log.writeLog("Nicht mehr im lokalen Netz: " + peer.heard.name + " (" + peer.address + ")",
                                   LogCategory::system);
        if (!gone.empty() || rivalsChanged) publish();
    }
    closeSocket();
}

bool LanDiscovery::openSocket() {
    const auto& o = services_.options;
    auto opened = platform::MulticastSocket::open({o.groupAddress, o.port, o.loopbackOnly, o.groupAddress6});
    if (!opened.ok()) {
        if (!failureLogged_)
            services_.log.writeLog("Lokale Suche nicht möglich (" + opened.message() +
                                       "): Clients im selben Netz erscheinen nur über den Discovery-Server.",
                                   LogCategory::warning);
        failureLogged_ = true;
        return false;
    }
    failureLogged_ = false;
    socket_ = std::move(opened.value());
    port_ = socket_->port();
    services_.log.writeLog("Lokale Suche aktiv: " + describeJoined(), LogCategory::system);
    return true;
}

// An interface that came up, went away or changed its address since the
// socket opened (a laptop joins a network): the socket is opened anew on
// today's interfaces, on the same port, and asks who is there; the peers
// heard so far stay listed. Looked at once per announcement interval.
void LanDiscovery::followInterfaces() {
    if (!socket_->interfacesChanged()) return;
    const auto& o = services_.options;
    auto opened = platform::MulticastSocket::open({o.groupAddress, port_.load(), o.loopbackOnly, o.groupAddress6});
    if (!opened.ok()) return;  // the old socket still serves what it can; tried again next time
    socket_ = std::move(opened.value());
    services_.log.writeLog("Netzwerkschnittstellen geändert. Lokale Suche aktiv: " + describeJoined(), LogCategory::system);
    announce(Kind::query);
}

// Where the socket listens, in one line: a family the machine lacks is
// named, the other still works.
std::string LanDiscovery::describeJoined() const {
    const auto& o = services_.options;
    const std::string port = std::to_string(socket_->port());
    std::string text;
    if (socket_->interfaceCount() > 0)
        text = "Gruppe " + o.groupAddress + ":" + port + " auf " + std::to_string(socket_->interfaceCount()) +
               " Schnittstelle(n)";
    else
        text = "kein IPv4-Multicast";
    if (socket_->interfaceCount6() > 0)
        text += ", Gruppe [" + o.groupAddress6 + "]:" + port + " auf " + std::to_string(socket_->interfaceCount6()) +
                " Schnittstelle(n) mit IPv6-Link-Local";
    else if (!o.groupAddress6.empty() && !o.loopbackOnly)
        text += ", kein IPv6-Link-Local (nur IPv4)";
    return text;
}

void LanDiscovery::closeSocket() {
    if (!socket_) return;
    socket_.reset();
    active_ = false;
    port_ = 0;
    answerDue_ = false;
    peers_.clear();
    publish();
    services_.log.writeLog("Lokale Suche beendet.", LogCategory::system);
}

void LanDiscovery::announce(Kind kind) {
    const Config cfg = services_.settings.read();
    LanAnnouncement a{kind, services_.deviceUUID, wireName(cfg.PeerName), cfg.GroupID,
                      static_cast<std::uint16_t>(cfg.Port), lanCapabilities(services_.hasIdentity && services_.hasIdentity())};
    auto bytes = encodeAnnouncement(a);
    lastSent_ = Clock::now();
    nextAnnounce_ = lastSent_ + services_.options.announceInterval;
    answerDue_ = false;
    active_ = bytes.ok() && socket_->sendToGroup(bytes.value()) > 0;
}

void LanDiscovery::receiveOne(const std::string& group) {
    // One byte more than the largest datagram read, so a larger one shows.
    std::array<char, maxLanDatagram + 1> buffer;
    auto got = socket_->receive(buffer, receiveSlice);
    if (!got) return;
    bool tooLarge = got->truncated || got->size > maxLanDatagram;
    LanHeard heard = intake_.take(std::string_view(buffer.data(), got->size), tooLarge, got->from, group);
    if (heard.queried) answerDue_ = true;
    if (heard.listed) publish();
}

void LanDiscovery::publish() { services_.directory.setLanPeers(peers_.records()); }

}  // namespace quorva
