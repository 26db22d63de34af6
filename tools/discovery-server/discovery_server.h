// The discovery server we ship: clients of a group register here and fetch
// the list of the group's other clients. The clients are held in memory, or
// in Redis when several instances share them (client_table.h); a client that
// stops registering is forgotten once its registration expires.
// Every limit holds per source address first: connections, registered ids,
// checks of addresses; the caps for all addresses only protect the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client_registry.h"
#include "client_table.h"
#include "list_cache.h"
#include "list_waiters.h"
#include "core/per_address.h"
#include "event_http_server.h"
#include "discovery/discovered_peer.h"
#include "reachability_checker.h"

namespace quorva {

class DiscoveryServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // "::" takes IPv6 and IPv4 on one socket; where the system has no
        // IPv6, the server listens on IPv4 ("0.0.0.0") alone.
        std::string host = "::";
        int port = 8700;  // 0: the OS chooses
        std::chrono::seconds expiry{90};
        std::chrono::milliseconds reachabilityLimit{2000};
        // Serving: connections at a time from all addresses and from one, and
        // how long a request may take to arrive from its first byte to its last.
        std::size_t maxConnections = 256;
        std::size_t maxConnectionsPerAddress = 16;
        // From one network (an IPv4 /24, an IPv6 /48): many hosts' worth.
        std::size_t maxConnectionsPerNetwork = 64;
        std::chrono::milliseconds requestLimit{10000};
        // How long an answer may take to be read; a connection that has not
        // read it by then is closed and its memory returned.
        std::chrono::milliseconds writeLimit{10000};
        // Threads that serve connections, each many at once.
        std::size_t serveThreads = 2;
        // Registrations held: ids registered from one source address, clients
        // of one group, and clients in all.
        std::size_t registrationsPerAddress = 64;
        std::size_t clientsPerGroup = 256;
        std::size_t maxClients = 4096;
        // Ids registered from one network (an IPv4 /24, an IPv6 /48).
        std::size_t registrationsPerNetwork = 1024;
        // Reachability checks: dialled at a time, how long an address's
        // answer is kept, how many different addresses one source may have
        // dialled per minute, and the dialler (empty: a TCP connect).
        std::size_t checkWorkers = 4;
        std::chrono::seconds checkKeep{30};
        std::size_t checksPerSourcePerMinute = 32;
        ReachabilityChecker::Dialler dial;
        // Load balancers whose X-Forwarded-For names a request's source
        // address (forwarded_source.h).
        std::vector<std::string> trustedProxies;
        // Live lists: requests waiting for their group's list to change, from
        // one source address and in all; how often waiting groups are looked
        // at again for changes made elsewhere; the longest wait granted.
        std::size_t waitersPerAddress = 64;
        std::size_t maxWaiters = 4096;
        std::chrono::milliseconds waitRecheck{500};
        std::chrono::seconds maxWait{25};
        std::function<Clock::time_point()> clock;  // empty: the steady clock
        // Lines about refused connections and registrations, each at most once
        // a minute per address (empty: standard error).
        std::function<void(const std::string&)> log;
    };

    // `table` holds the clients; none: a table in memory.
    explicit DiscoveryServer(Options options, std::unique_ptr<ClientTable> table = nullptr);
    ~DiscoveryServer() { stop(); }
    DiscoveryServer(const DiscoveryServer&) = delete;
    DiscoveryServer& operator=(const DiscoveryServer&) = delete;

    // Binds the port; the port bound, or 0 when it is taken or not allowed.
    int bind();
    // Serves the bound port on the calling thread until stopped.
    bool serve();
    // Binds and serves on a task of its own; the port bound, or 0.
    int start();
    void stop();
    int port() const { return port_; }

    // What became of a registration; one table turns it into the answer.
    // Only `stored` and `storedUnreachable` (the client's port is not
    // reachable from here) keep it.
    enum class Registration {
        stored,
        storedUnreachable,
        unreadable,
        tooLarge,
        claimed,      // the id belongs to another address
        addressFull,  // too many ids from this address
        networkFull,  // too many ids from its network
        groupFull,
        serverFull,
        tableLost,  // the client table cannot be reached
    };
    // The answer's status for a verdict (200, 412, 400, 413, 409, 429, 503).
    static int statusOf(Registration verdict);

    // The handlers' logic, without HTTP. `source` is the address the
    // registration came from; the status of the answer it gets.
    int registerPeer(std::string_view body, const std::string& source = "");
    // The lists fail only when the client table cannot be reached.
    Result<std::string> peersJson(const std::string& group);
    // The group's list with its version, kept encoded while it stays.
    Result<ListCache::Shared> listing(const std::string& group);
    Result<std::string> allPeersJson();
    // The same with its closing line break, encoded once and shared by every
    // request for it within a second (it is the largest answer by far, and
    // only its group names are read).
    Result<std::shared_ptr<const std::string>> allPeersBody();
    // Requests waiting for a list to change now.
    std::size_t waitingRequests() { return waiters_.waiting(); }
    // Clients held, expired ones included until they are evicted; 0 when
    // the table cannot be reached.
    std::size_t clientCount();

    // The line the server logs when Options::log is empty.
    static void logToStandardError(const std::string& line);

private:
    Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
    // The table's verdict as a registration's; a refusal is logged once a
    // minute per address and kind.
    Registration refused(ClientVerdict verdict, const std::string& source);
    // A failed call to the client table: lists are no longer answered from
    // what was kept, and the failure is logged once a minute unless the
    // table has logged its loss itself.
    void noteTableFailure(const Error& error);
    // Routes a request to its handler.
    void handle(const WireRequest& req, const EventHttpServer::Reply& reply);
    void serveRegistration(const WireRequest& req, const EventHttpServer::Reply& reply);
    void servePeers(const WireRequest& req, const EventHttpServer::Reply& reply);
    void serveAllPeers(const WireRequest& req, const EventHttpServer::Reply& reply);
    void serveHealth(const WireRequest& req, const EventHttpServer::Reply& reply);
    // Every registration, answered at once or after its address check, runs
    // the same steps: admit (read, size, the table's verdict before anything
    // is dialled), check the address, store. `check` runs the address check
    // and hands its result to the continuation; `done` gets the verdict.
    struct Admitted {
        std::string group;
        DiscoveredPeer peer;
    };
    using AddressCheck = std::function<void(const std::string& ip, int port, std::function<void(bool)> then)>;
    void registerWith(std::string_view body, const std::string& source, const AddressCheck& check,
                      std::function<void(Registration)> done);
    Result<Admitted, Registration> admitRegistration(std::string_view body, const std::string& source);
    // Stores an admitted registration once its address has been checked.
    Registration storeRegistration(const std::string& group, DiscoveredPeer peer, const std::string& source,
                                   bool reachable);
    std::string sourceOf(const WireRequest& req) const;

    Options options_;
    ReachabilityChecker checker_;
    EventHttpServer server_;
    std::thread thread_;
    int port_ = 0;
    std::unique_ptr<ClientTable> table_;
    OncePer refusalLogged_{std::chrono::minutes(1)};
    // Lists of a table in memory, kept by generation; lists of a shared
    // table, kept briefly: another instance's change shows within that.
    ListCache lists_{std::chrono::seconds(1), 16384};
    ListCache sharedLists_{std::chrono::milliseconds(500), 16384};
    std::mutex allPeersMutex_;
    std::mutex allPeersBuilding_;
    std::shared_ptr<const std::string> allPeers_;
    Clock::time_point allPeersBuilt_;
    static constexpr std::chrono::seconds allPeersKeep{1};
    ListWaiters waiters_;  // last: its thread reads the registry until it stops
};

}  // namespace quorva
