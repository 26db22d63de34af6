/*
 * Keeps this device registered and holds the newest list of its group. Polls run on the loop's
 * thread and on detached tasks, so they may overlap; each registers first and goes on to the list
 * only if registerSelf allows it. Between polls the live list feeds its answers into the same
 * acceptList. statusLock_ guards the two registration flags, peersLock_ the list pointer, and
 * tasksMutex_ the stop flag and the count of tasks. The threads use `this`, so stop() has to
 * finish before the object goes.
 */
#include "discovery/discovery_client.h"

#include <cctype>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "platform/percent_encoding.h"

namespace quorva {
namespace {

// Applies to the registration and the list request separately, so these two alone can take a poll
// 12 seconds.
constexpr auto requestLimit = std::chrono::seconds(6);

}  // namespace

void DiscoveryClient::pollDiscoveryServer() {
    // One reading of the settings serves the whole poll, so group, server and name belong together
    // even if the settings change during a request.
    const Config cfg = services_.settings.read();
    // The group goes into the query percent-encoded, so that "R&D" or a name
    // with a space stays one intact value.
    const std::string listURL = cfg.DiscoveryURL + "/peers?group_id=" + platform::queryEscape(cfg.GroupID);
    const bool off = cfg.GroupID.empty() || cfg.DiscoveryURL.empty();
    // Comes before the early return, so the live list also hears, through an empty URL, that
    // discovery is off.
    liveList_.keepOnly(off ? std::string() : listURL);
    if (off) return;

    bool moved =
        services_.addresses.setLocalIP(services_.localIPOverride ? *services_.localIPOverride : findLocalIP());
    // A lookup that yields nothing does not overwrite the public address stored earlier.
    if (auto publicIP = fetchPublicIP(services_.publicIPLookupURL); !publicIP.empty())
        moved |= services_.addresses.setPublicIP(publicIP);
    if (moved) announceStatus(discoveryRegistered());
    bool useLocal;
    {
        // The flag is copied so that the lock is not held during the requests.
        std::shared_lock lock(statusLock_);
        useLocal = registerWithLocalIP_;
    }
    RegisterPayload payload;
    payload.GroupID = cfg.GroupID;
    payload.Peer.ID = services_.deviceUUID;
    payload.Peer.Name = wireName(cfg.PeerName);
    payload.Peer.LocalIP = services_.addresses.localIP();
    payload.Peer.IP = useLocal ? payload.Peer.LocalIP : services_.addresses.publicIP();
    payload.Peer.Port = static_cast<std::uint16_t>(cfg.Port);
    payload.Peer.Clients = {cfg.PeerName};

    if (!registerSelf(cfg.DiscoveryURL + "/register", payload)) return;
    fetchPeers(listURL);
}

// Returns whether this poll should go on to fetch the list, which is not the same as being
// registered: the first 412 counts as registered but returns false, because the new poll it starts
// fetches the list instead.
bool DiscoveryClient::registerSelf(const std::string& url, const RegisterPayload& payload) {
    platform::HttpClientRequest request;
    request.method = "POST";
    request.url = url;
    request.body = encodeRegisterPayload(payload);
    request.headers = {"Content-Type: application/json"};
    request.timeout = requestLimit;
    request.statusOnly = true;
    auto result = platform::httpRequest(request);
    if (!result.ok()) {
        services_.log.writeLog("Discovery Register Verbindungsfehler: " + result.message(), LogCategory::error);
        setRegistered(false);
        return false;
    }
    long status = result->status;
    if (status == 200) {
        setRegistered(true);
        return true;
    }
    if (status == 412) {
        setRegistered(true);
        std::unique_lock lock(statusLock_);
        // Test and change happen under one lock, so of several overlapping polls only one starts
        // the retry. If the retry gets 412 too, the flag is already set and the poll goes on with
        // a warning, which keeps this from repeating without end.
        if (!registerWithLocalIP_) {
            registerWithLocalIP_ = true;
            lock.unlock();
            services_.log.writeLog(
                "Discovery: Port blockiert (412). Registriere erneut mit lokaler IP für LAN-Clients...", LogCategory::warning);
            startPollTask();
            return false;
        }
        lock.unlock();
        services_.log.writeLog(
            "Discovery Warnung (412): Lokaler Client-Port ist von außen nicht erreichbar (NAT/Firewall).", LogCategory::warning);
        return true;
    }
    setRegistered(false);
    services_.log.writeLog("Discovery Register fehlgeschlagen mit Status Code: " + std::to_string(status), LogCategory::error);
    return false;
}

void DiscoveryClient::fetchPeers(const std::string& url) {
    platform::HttpClientRequest request;
    request.url = url;
    request.timeout = requestLimit;
    request.keepHeaders = {"ETag", liveListOffer};
    const auto ticket = ++listTickets_;
    auto result = platform::httpRequest(request);
    if (!result.ok()) {
        services_.log.writeLog("Fehler beim Abrufen der Peers: " + result.message(), LogCategory::error);
        return;
    }
    const auto& response = result.value();
    if (response.status != 200) {
        services_.log.writeLog("Fehler beim Abrufen der Peers. Status: " + std::to_string(response.status), LogCategory::error);
        return;
    }
    if (!acceptList(response.body, ticket)) return;
    // A server that offers live lists is followed until the next poll.
    const bool offered = response.header(liveListOffer) == "1";
    liveList_.follow(url, offered ? response.header("ETag") : std::string());
}

bool DiscoveryClient::acceptList(const std::string& body, std::uint64_t ticket) {
    // Held until the list is published, so listeners get the lists in the order they were taken.
    // peersLock_ is free by then, so a listener may call discoveredPeers().
    std::lock_guard accepting(accepting_);
    // Example: a poll draws ticket 5, then a live answer with ticket 6 is accepted. The poll's
    // answer arrives last, 5 is below 6, and it is dropped.
    if (ticket < acceptedTicket_) return false;
    auto decoded = decodePeerList(body);
    if (!decoded.ok()) {
        services_.log.writeLog("JSON Decoding Fehler für Peers: " + decoded.message(), LogCategory::error);
        return false;
    }
    auto all = std::move(decoded.value());
    auto others = std::make_shared<std::vector<DiscoveredPeer>>();
    for (auto& peer : all)
        if (!equalFold(peer.ID, services_.deviceUUID)) others->push_back(std::move(peer));
    PeerList list = std::move(others);
    // Set only once the body has been decoded, so an unreadable answer does not shut out an older
    // one still on its way.
    acceptedTicket_ = ticket;
    {
        std::unique_lock lock(peersLock_);
        // Only the pointer changes; a reader that holds the previous list keeps it alive and
        // unchanged.
        discoveredPeers_ = list;
    }
    // The merged list announces a change the page can see.
    listSubscribers_.publish(peersMsg{list});
    return true;
}

// Call this once at most: assigning to a loop_ that is still joinable terminates the program.
void DiscoveryClient::startLoop(std::chrono::milliseconds pause) {
    loop_ = std::thread([this, pause] {
        for (;;) {
            pollDiscoveryServer();
            std::unique_lock lock(tasksMutex_);
            // The predicate is checked before waiting, so a stop() that came during the poll is
            // not missed.
            if (wake_.wait_for(lock, pause, [&] { return stopping_; })) return;
        }
    });
}

void DiscoveryClient::startPollTask() {
    std::lock_guard lock(tasksMutex_);
    if (stopping_) return;
    // Counted before the thread starts and under the lock that guards stopping_, so stop() either
    // waits for this task or keeps it from starting.
    ++activePolls_;
    std::thread([this] {
        pollDiscoveryServer();
        std::lock_guard done(tasksMutex_);
        // Notifies with the mutex held, so stop() cannot return and let the object go while wake_
        // is still in use.
        if (--activePolls_ == 0) wake_.notify_all();
    }).detach();
}

// Lets running polls finish instead of cutting them off, so it can take as long as their requests.
// It must not be called from a poll or a list listener, which would wait for its own thread.
void DiscoveryClient::stop() {
    liveList_.stop();
    {
        std::lock_guard lock(tasksMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // tasksMutex_ is not held here, as the loop needs it to see stopping_.
    if (loop_.joinable()) loop_.join();
    std::unique_lock lock(tasksMutex_);
    wake_.wait(lock, [&] { return activePolls_ == 0; });
}

PeerList DiscoveryClient::discoveredPeers() const {
    std::shared_lock lock(peersLock_);
    return discoveredPeers_;
}

void DiscoveryClient::withPeers(const std::function<void(const std::vector<DiscoveredPeer>&)>& read) const {
    // Exclusive for as long as `read` runs, so `read` must not call discoveredPeers() or
    // withPeers(), which would lock up.
    std::unique_lock lock(peersLock_);
    read(*discoveredPeers_);
}

// A change of the registration is told to the pages at once, so their
// status does not wait for their next refresh.
void DiscoveryClient::setRegistered(bool registered) {
    {
        std::unique_lock lock(statusLock_);
        // An unchanged state ends here, so routine polls send no message to the pages.
        if (discoveryRegistered_ == registered) return;
        discoveryRegistered_ = registered;
    }
    announceStatus(registered);
}

void DiscoveryClient::announceStatus(bool registered) {
    services_.broker.Broadcast("status_changed", registered ? R"({"DiscoveryRegistered":true})" : R"({"DiscoveryRegistered":false})");
}

bool DiscoveryClient::discoveryRegistered() const {
    std::shared_lock lock(statusLock_);
    return discoveryRegistered_;
}

bool DiscoveryClient::registerWithLocalIP() const {
    std::shared_lock lock(statusLock_);
    return registerWithLocalIP_;
}

// Until this is called the flag stays set and later polls register with the local address;
// afterwards another 412 can set it again.
void DiscoveryClient::clearRegisterWithLocalIP() {
    std::unique_lock lock(statusLock_);
    registerWithLocalIP_ = false;
}

}  // namespace quorva
