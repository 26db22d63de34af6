// quorva-discovery --port N: the discovery server for a team's network.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery_server.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    quorva::DiscoveryServer::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--max-clients") == 0 && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
            // For an organisation larger than the default cap (and the capacity benchmark).
            options.maxClients = static_cast<std::size_t>(std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "Aufruf: quorva-discovery [--port N] [--max-clients N]   "
                                 "(Standard: Port 8700, höchstens 4096 Clients)\n");
            return 2;
        }
    }
    quorva::platform::ignoreBrokenPipe();
    quorva::DiscoveryServer server(options);
    // Bound before the line below, so that it never claims a port that
    // another server holds.
    if (server.bind() == 0) {
        std::fprintf(stderr, "Port %d kann nicht geöffnet werden: Er ist belegt (läuft schon ein Server?) "
                             "oder nicht erlaubt.\n", options.port);
        return 1;
    }
    std::printf("Quorva-Discovery-Server lauscht auf Port %d\n", server.port());
    std::fflush(stdout);
    if (!server.serve()) {
        std::fprintf(stderr, "Der Server auf Port %d ist unerwartet beendet worden.\n", server.port());
        return 1;
    }
}
