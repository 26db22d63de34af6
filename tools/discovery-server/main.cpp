// quorva-discovery [--port N] [--max-clients N] [--network-clients N]
// [--network-connections N] [--redis redis://host:port[/db]]
// [--trusted-proxy ADDRESS]...: the discovery server for a team's network;
// with --redis, one of several instances that share their clients through
// Redis, usually behind a load balancer that --trusted-proxy names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "discovery_server.h"
#include "platform/platform.h"
#include "redis_client_table.h"

namespace {

// Printed to standard error for an unknown option, one without its value, or a count that is not
// positive.
constexpr const char* usage =
    "Aufruf: quorva-discovery [--port N] [--max-clients N] [--network-clients N] [--network-connections N]\n"
    "                         [--redis redis://host:port[/db]] [--trusted-proxy ADRESSE]...\n"
    "  Standard: Port 8700 (IPv6 und IPv4), höchstens 4096 Clients, im Speicher; aus einem Netz (IPv4 /24,\n"
    "  IPv6 /48) höchstens 1024 Clients und 64 Verbindungen. --trusted-proxy: ein Load Balancer, dessen\n"
    "  X-Forwarded-For die Adresse des Clients nennt (mehrfach möglich).\n";

// A positive count after `option`, read into `into`.
bool countOption(int argc, char** argv, int& i, const char* option, std::size_t& into) {
    // False leaves `i` alone, so the caller can try the next option name against the same
    // argument. `atol` gives 0 for text that does not start with a number, which is refused
    // together with zero and negative counts.
    if (std::strcmp(argv[i], option) != 0 || i + 1 >= argc || std::atol(argv[i + 1]) <= 0) return false;
    // Stepping `i` onto the value makes the caller's loop continue behind it: with the option at 3
    // and its number at 4, the next argument looked at is 5.
    into = static_cast<std::size_t>(std::atol(argv[++i]));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    quorva::DiscoveryServer::Options options;
    std::unique_ptr<quorva::RedisAddress> redis;
    // Options may come in any order. A repeated one replaces the earlier value, except
    // `--trusted-proxy`, which adds to the list. Exit code 2 stands for a bad command line, 1 for
    // a failure while starting or serving.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (countOption(argc, argv, i, "--max-clients", options.maxClients) ||
                   countOption(argc, argv, i, "--network-clients", options.registrationsPerNetwork) ||
                   countOption(argc, argv, i, "--network-connections", options.maxConnectionsPerNetwork)) {
            // For an organisation larger than the default caps (and the capacity benchmark).
        } else if (std::strcmp(argv[i], "--trusted-proxy") == 0 && i + 1 < argc) {
            options.trustedProxies.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--redis") == 0 && i + 1 < argc) {
            // The address is only parsed here; the table is opened after the loop, because its
            // limits may be set by options that follow.
            auto address = quorva::parseRedisAddress(argv[++i]);
            if (!address.ok()) {
                std::fprintf(stderr, "Ungültige Redis-Adresse „%s“: %s\n", argv[i], address.message().c_str());
                return 2;
            }
            redis = std::make_unique<quorva::RedisAddress>(address.value());
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    // Done before the first connection is opened. On POSIX systems a write to a connection the
    // other side has closed raises SIGPIPE, which by default ends the process.
    quorva::platform::ignoreBrokenPipe();
    // Stays null without `--redis`, and the server is handed that null.
    std::unique_ptr<quorva::ClientTable> table;
    if (redis) {
        quorva::RedisTableOptions redisOptions;
        redisOptions.address = *redis;
        // The limits are taken from the same `options` the server gets, so a cap given on the
        // command line reaches the shared table as well. They are passed by position, so their
        // order has to match the limits type.
        auto opened = quorva::openRedisClientTable(redisOptions,
                                                   {options.expiry, options.registrationsPerAddress,
                                                    options.clientsPerGroup, options.maxClients,
                                                    options.registrationsPerNetwork},
                                                   quorva::DiscoveryServer::logToStandardError);
        // A table that cannot be opened ends the start here, before any port is bound.
        if (!opened.ok()) {
            std::fprintf(stderr, "%s\n", opened.message().c_str());
            return 1;
        }
        table = std::move(opened.value());
    }
    quorva::DiscoveryServer server(options, std::move(table));
    // Bound before the line below, so that it never claims a port that
    // another server holds.
    if (server.bind() == 0) {
        std::fprintf(stderr, "Port %d kann nicht geöffnet werden: Er ist belegt (läuft schon ein Server?) "
                             "oder nicht erlaubt.\n", options.port);
        return 1;
    }
    if (redis)
        std::printf("Quorva-Discovery-Server lauscht auf Port %d; die Clients liegen in Redis unter %s\n",
                    server.port(), redis->text().c_str());
    else
        std::printf("Quorva-Discovery-Server lauscht auf Port %d\n", server.port());
    // Standard output is usually buffered in full when it goes to a pipe or file; without the
    // flush the line could stay unseen for as long as `serve` runs.
    std::fflush(stdout);
    // Blocks while the server runs. A true result falls through to the end of `main`, which means
    // exit code 0.
    if (!server.serve()) {
        std::fprintf(stderr, "Der Server auf Port %d ist unerwartet beendet worden.\n", server.port());
        return 1;
    }
}
