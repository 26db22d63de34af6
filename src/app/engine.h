// The engine: the aggregate of every piece of process-wide state, the
// start-up sequence that joins the subsystems, and their orderly stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/http_server.h"
#include "core/identity.h"
#include "core/std_logger.h"
#include "core/storage_folder.h"
#include "discovery/discovery_client.h"
#include "outbound/outbound_services.h"
#include "outbound/screen_share_relay.h"
#include "peer/peer_services.h"
#include "peer/pending_transfers.h"
#include "peer/tcp_listener.h"
#include "store/history.h"
#include "platform/platform.h"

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
    // How long a send may take to write its request and get the reply.
    std::chrono::milliseconds sendExchangeLimit{60000};
    // Tests give 127.0.0.1 here so that engines only ever dial loopback.
    std::optional<std::string> localIPOverride;
    std::string httpHost = "127.0.0.1";
    int httpPortFirst = 8080;
    int httpPortLast = 8100;
    // Shows a stored file in the file manager (tests watch the calls).
    std::function<std::optional<std::string>(const std::filesystem::path&)> reveal = platform::revealInFileExplorer;
    // Runs when the HTTP server stops serving on its own (a fatal error).
    std::function<void()> onServerFailure;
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
    const std::filesystem::path& downloadsDir() const { return downloadsDir_; }
    const std::string& deviceUUID() const { return deviceUUID_; }

    Broker& broker() { return broker_; }
    ActivityLog& log() { return log_; }
    Settings& settings() { return settings_; }
    Addresses& addresses() { return addresses_; }
    StdLogger& stdLogger() { return stdLogger_; }
    const EngineOptions& options() const { return options_; }
    History& history() { return history_; }
    PendingTransfers& pendingTransfers() { return pending_; }
    PeerListener& peerListener() { return peerListener_; }
    DiscoveryClient& discovery() { return discovery_; }
    OutboundServices& outbound() { return outboundServices_; }
    ScreenShareRelay& screenShareRelay() { return screenShareRelay_; }

private:
    void workOutAddresses();
    void chooseStorageAndIdentity();

    EngineOptions options_;
    StdLogger stdLogger_;
    Broker broker_;
    ActivityLog log_{&broker_};
    Addresses addresses_;
    Settings settings_;
    std::filesystem::path downloadsDir_;
    std::string deviceUUID_;
    History history_{downloadsDir_, log_};
    PendingTransfers pending_;
    PeerServices peerServices_{log_, broker_, settings_, history_, pending_, stdLogger_,
                               deviceUUID_, downloadsDir_, options_.approvalTimeout};
    PeerListener peerListener_{peerServices_};
    DiscoveryClient discovery_{DiscoveryServices{settings_, addresses_, log_, broker_, deviceUUID_,
                                                 options_.publicIPLookupURL, options_.localIPOverride}};
    OutboundServices outboundServices_{log_, settings_, addresses_, discovery_, deviceUUID_,
                                       options_.sendExchangeLimit};
    ScreenShareRelay screenShareRelay_{outboundServices_};
    std::unique_ptr<HttpServer> httpServer_;
    int httpPort_ = 0;
    bool stopped_ = false;
};

}  // namespace quorva
