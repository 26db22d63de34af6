// quorva-relay [--listen ADDRESS] [--port N] [--OPTION N]...: joins Quorva
// clients that cannot reach each other directly, byte for byte; the clients
// keep their own end-to-end encryption through it. Protocol:
// src/relay/relay_protocol.h; operators: README.md beside this file.
#include <cstdio>

#include "platform/platform.h"
#include "relay_server.h"

int main(int argc, char** argv) {
    auto options = quorva::relay::parseRelayOptions(argc, argv);
    if (!options) return 2;
    quorva::platform::ignoreBrokenPipe();
    quorva::relay::RelayServer server(*options);
    if (auto err = server.bind()) {
        std::fprintf(stderr, "Port %llu auf %s kann nicht geöffnet werden: %s\n",
                     static_cast<unsigned long long>(options->port), options->listen.c_str(), err->c_str());
        return 1;
    }
    server.log().line("Quorva-Relay lauscht auf Port " + std::to_string(server.port()));
    server.serve();
}
