// The engine: the aggregate of every piece of process-wide state, the
// start-up sequence that joins the subsystems, and their orderly stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/saved_settings.h"
#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/damaged_files.h"
#include "core/http_server.h"
#include "core/identity.h"
#include "core/std_logger.h"
#include "core/storage_folder.h"
#include "discovery/discovery_client.h"
#include "discovery/lan_discovery.h"
#include "discovery/peer_directory.h"
#include "outbound/outbound_services.h"
#include "outbound/screen_share_relay.h"
#include "peer/partial_files.h"
#include "peer/approval_gate.h"
#include "peer/device_trust.h"
#include "peer/peer_services.h"
#include "peer/pending_transfers.h"
#include "peer/running_transfers.h"
#include "peer/tcp_listener.h"
#include "store/history.h"
#include "platform/platform.h"
#include "platform/buffer_shelf.h"

namespace quorva {

struct EngineOptions {
    StorageFolderInputs folders;
    std::string publicIPLookupURL;
    Config defaults;
    std::chrono::milliseconds keepAliveInterval{20000};
    // Pause between two discovery polls.
    std::chrono::milliseconds discoveryInterval{30000};
    // How long an incoming transfer waits for the user's decision.
    std::chrono::milliseconds approvalTimeout{60000};
    // How long a peer's connection may wait before its next whole packet.
    std::chrono::milliseconds peerIdleTimeout{10000};
    // What other machines may have waiting for the user, and how fast they
    // may announce themselves.
    ApprovalLimits approvalLimits;
    // How long a send may take to write its request and get the reply.
    std::chrono::milliseconds sendExchangeLimit{60000};
    // The progress an accepted streamed file owes.
    StreamProgressRule streamProgress;
    // Stale partial files are swept at start and on an offer at most once
    // per interval.
    std::chrono::milliseconds partialSweepInterval{60000};
    // The free space of the storage folder (tests give a small figure).
    FreeSpaceQuery freeSpace = freeSpaceOnDisk;
    // Tests give 127.0.0.1 here so that engines only ever dial loopback.
    std::optional<std::string> localIPOverride;
    std::string httpHost = "127.0.0.1";
    int httpPortFirst = 8080;
    int httpPortLast = 8100;
    // Shows a stored file in the file manager (tests watch the calls).
    std::function<Status(const std::filesystem::path&)> reveal = platform::revealInFileExplorer;
    // Runs when the HTTP server stops serving on its own (a fatal error).
    std::function<void()> onServerFailure;
    // Finding clients on the local network: group, port, intervals, expiry
    // (tests stay on loopback with a port of their own).
    LanDiscoveryOptions lan;
    // How long a TLS handshake with a peer may take, either way.
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

// Options for the real program: the OS's folders and the build settings.
EngineOptions defaultEngineOptions(std::string discoveryURL, std::string lookupURL);

struct StartError {
    std::string message;  // the fatal line, e.g. "Kein freier HTTP-Port ..."
};

class Engine {
public:
    explicit Engine(EngineOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the start-up sequence up to a serving HTTP server.
    std::optional<StartError> start();
    // Stops every task the engine started.
    void stop();

    int httpPort() const { return httpPort_; }
    // From here on valid only after start().
    const std::filesystem::path& downloadsDir() const;
    const std::string& deviceUUID() const;

    Broker& broker() { return broker_; }
    ActivityLog& log() { return log_; }
    Settings& settings() { return settings_; }
    // Every change the user makes to the settings goes through here.
    SavedSettings& savedSettings() { return savedSettings_; }
    // Files of ours found damaged, until the user has read of them.
    DamagedFiles& damagedFiles() { return damaged_; }
    Addresses& addresses() { return addresses_; }
    StdLogger& stdLogger() { return stdLogger_; }
    const EngineOptions& options() const { return options_; }
    History& history();
    PendingTransfers& pendingTransfers();
    ApprovalGate& approvalGate();
    RunningTransfers& runningTransfers();
    PartialFiles& partialFiles();
    PeerListener& peerListener();
    DiscoveryClient& discovery();
    PeerDirectory& peerDirectory();
    LanDiscovery& lanDiscovery();
    OutboundServices& outbound();
    ScreenShareRelay& screenShareRelay();
    DeviceTrust& deviceTrust();

private:
    // What start-up works out before anything is built from it.
    struct StartupFacts {
        std::filesystem::path downloadsDir;
        std::string deviceUUID;
    };
    // The subsystems that need the facts, built once they are known; each
    // refers only to facts and services that exist before it.
    struct Parts;

    void workOutAddresses();
    StartupFacts chooseStorageAndIdentity();

    EngineOptions options_;
    StdLogger stdLogger_;
    Broker broker_;
    ActivityLog log_{&broker_};
    Addresses addresses_;
    Settings settings_;
    DamagedFiles damaged_{log_, broker_};
    SavedSettings savedSettings_{settings_, log_, damaged_};
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<HttpServer> httpServer_;
    int httpPort_ = 0;
    bool stopped_ = false;
};

struct Engine::Parts {
    Parts(Engine& engine, StartupFacts known)
        : facts(std::move(known)),
          history(facts.downloadsDir, engine.log_, engine.damaged_),
          approvals(engine.options_.approvalLimits),
          trust(facts.downloadsDir, engine.log_, engine.broker_),
          partials(facts.downloadsDir, engine.options_.partialSweepInterval, engine.options_.freeSpace),
          peerServices{.log = engine.log_,
                       .broker = engine.broker_,
                       .settings = engine.settings_,
                       .history = history,
                       .pending = pending,
                       .running = running,
                       .diagnostics = engine.stdLogger_,
                       .deviceUUID = facts.deviceUUID,
                       .downloadsDir = facts.downloadsDir,
                       .approvalTimeout = engine.options_.approvalTimeout,
                       .partials = partials,
                       .streamProgress = engine.options_.streamProgress,
                       .idleTimeout = engine.options_.peerIdleTimeout,
                       .approvals = approvals,
                       .trust = trust,
                       .tlsHandshakeTimeout = engine.options_.tlsHandshakeTimeout,
                       .buffers = buffers},
          peerListener(peerServices),
          discovery(DiscoveryServices{.settings = engine.settings_,
                                      .addresses = engine.addresses_,
                                      .log = engine.log_,
                                      .broker = engine.broker_,
                                      .deviceUUID = facts.deviceUUID,
                                      .publicIPLookupURL = engine.options_.publicIPLookupURL,
                                      .localIPOverride = engine.options_.localIPOverride}),
          peerDirectory(engine.broker_, discovery),
          lan(LanServices{.settings = engine.settings_,
                          .log = engine.log_,
                          .directory = peerDirectory,
                          .deviceUUID = facts.deviceUUID,
                          .options = engine.options_.lan,
                          .hasIdentity = [this] { return trust.identity() != nullptr; }}),
          outbound{.log = engine.log_,
                   .settings = engine.settings_,
                   .addresses = engine.addresses_,
                   .discovery = peerDirectory,
                   .deviceUUID = facts.deviceUUID,
                   .broker = engine.broker_,
                   .running = running,
                   .tempDir = engine.options_.folders.temp,
                   .sendExchangeLimit = engine.options_.sendExchangeLimit,
                   .trust = trust,
                   .tlsHandshakeTimeout = engine.options_.tlsHandshakeTimeout,
                   .buffers = buffers},
          screenShareRelay(outbound) {}

    const StartupFacts facts;
    History history;
    ApprovalGate approvals;
    DeviceTrust trust;
    PendingTransfers pending;
    RunningTransfers running;
    PartialFiles partials;
    platform::BufferShelf buffers;
    PeerServices peerServices;
    PeerListener peerListener;
    DiscoveryClient discovery;
    PeerDirectory peerDirectory;
    LanDiscovery lan;
    OutboundServices outbound;
    ScreenShareRelay screenShareRelay;
};

inline const std::filesystem::path& Engine::downloadsDir() const { return parts_->facts.downloadsDir; }
inline const std::string& Engine::deviceUUID() const { return parts_->facts.deviceUUID; }
inline History& Engine::history() { return parts_->history; }
inline PendingTransfers& Engine::pendingTransfers() { return parts_->pending; }
inline ApprovalGate& Engine::approvalGate() { return parts_->approvals; }
inline RunningTransfers& Engine::runningTransfers() { return parts_->running; }
inline PartialFiles& Engine::partialFiles() { return parts_->partials; }
inline PeerListener& Engine::peerListener() { return parts_->peerListener; }
inline DiscoveryClient& Engine::discovery() { return parts_->discovery; }
inline PeerDirectory& Engine::peerDirectory() { return parts_->peerDirectory; }
inline LanDiscovery& Engine::lanDiscovery() { return parts_->lan; }
inline OutboundServices& Engine::outbound() { return parts_->outbound; }
inline ScreenShareRelay& Engine::screenShareRelay() { return parts_->screenShareRelay; }
inline DeviceTrust& Engine::deviceTrust() { return parts_->trust; }

}  // namespace quorva
