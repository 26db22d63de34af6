#include "support/loopback_discovery.h"

namespace quorva::test {

LoopbackDiscovery::LoopbackDiscovery(DiscoveryServer::Options options) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<DiscoveryServer>(std::move(options));
}

int LoopbackDiscovery::start() { return server_->start(); }

std::string LoopbackDiscovery::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void LoopbackDiscovery::join(EngineOptions& options, const std::string& group,
                             std::chrono::milliseconds interval) const {
    options.defaults.GroupID = group;
    options.defaults.DiscoveryURL = url();
    options.discoveryInterval = interval;
}

}  // namespace quorva::test
