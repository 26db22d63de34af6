// The bundled discovery server on a free port of 127.0.0.1, for the tests
// whose engines find each other through it. It stops when this object goes;
// declare it before the engines' fixture ends them (TwoEngines does in its
// TearDown), so that no engine asks a server that is gone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/engine.h"
#include "discovery_server.h"

namespace quorva::test {

class LoopbackDiscovery {
public:
    // `options` as given, but served on 127.0.0.1 at a port the OS chooses.
    explicit LoopbackDiscovery(DiscoveryServer::Options options = {});

    // Binds and serves on a task of its own; the port, or 0 when it could
    // not start.
    int start();
    int port() const { return server_->port(); }
    // "http://127.0.0.1:<port>"
    std::string url() const;

    // Points an engine at this server, in `group`, asking every `interval`.
    void join(EngineOptions& options, const std::string& group = "Team",
              std::chrono::milliseconds interval = std::chrono::milliseconds(200)) const;

    DiscoveryServer& server() { return *server_; }
    DiscoveryServer* operator->() { return server_.get(); }

private:
    std::unique_ptr<DiscoveryServer> server_;
};

}  // namespace quorva::test
