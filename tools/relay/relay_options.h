// The relay's settings, all from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorva::relay {

struct RelayOptions {
    std::string listen = "::";  // every address, IPv4 and IPv6
    std::uint64_t port = 8710;
    // Control connections: devices that proved their key and wait.
    // One thread per connection: the totals also bound the relay's threads.
    std::uint64_t maxControl = 4096;
    std::uint64_t controlPerAddress = 16;
    std::uint64_t controlPerDevice = 4;  // a fifth from the same key replaces the oldest
    // Sessions: joined (or joining) sender and device.
    std::uint64_t maxSessions = 512;
    std::uint64_t sessionsPerAddress = 32;
    std::uint64_t sessionsPerDevice = 32;
    // Connections that have not yet said (or proven) what they are.
    std::uint64_t maxHandshakes = 256;
    std::uint64_t handshakesPerAddress = 16;
    // Bytes per second; 0: no limit.
    std::uint64_t rateSession = 0;
    std::uint64_t rateTotal = 0;
    std::uint64_t idleSeconds = 300;  // a session with no byte either way ends
    // For a connection to say what it is (and a device to prove its key),
    // and for a device to answer a sender with its data connection.
    std::uint64_t handshakeSeconds = 10;
    std::uint64_t controlIdleSeconds = 90;  // devices ping every 30 s
    std::uint64_t bufferKiB = 64;           // per direction of a session
};

// The options of `argv`; none (after printing why) when they are wrong.
std::optional<RelayOptions> parseRelayOptions(int argc, char** argv);

}  // namespace quorva::relay
