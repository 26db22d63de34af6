/*
 * Turns the command line into a RelayOptions, starting from the struct's defaults. Arguments are
 * read in pairs of name and value: --listen is taken as text, other names are looked up in
 * numberOptions, checked against the row's range and stored through its member pointer. The same
 * table feeds the usage text, and the first wrong pair ends parsing without a result.
 */
#include "relay_options.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace quorva::relay {
namespace {

struct NumberOption {
    std::string_view name;
    std::uint64_t RelayOptions::*field;
    std::uint64_t min;
    std::uint64_t max;
};

constexpr std::uint64_t many = 1'000'000'000'000ULL;

// A new number option needs only its field in RelayOptions and a row here. A minimum of 0 is left
// to the port, where the system then picks one, and to the rates, where it means no limit. The
// ceiling of --buffer-kib, 16384, makes 16777216 bytes, which still fits the int that the pipe
// size is cast to.
constexpr std::array numberOptions{
    NumberOption{"--port", &RelayOptions::port, 0, 65535},
    NumberOption{"--max-control", &RelayOptions::maxControl, 1, many},
    NumberOption{"--control-per-address", &RelayOptions::controlPerAddress, 1, many},
    NumberOption{"--control-per-device", &RelayOptions::controlPerDevice, 1, many},
    NumberOption{"--max-sessions", &RelayOptions::maxSessions, 1, many},
    NumberOption{"--sessions-per-address", &RelayOptions::sessionsPerAddress, 1, many},
    NumberOption{"--sessions-per-device", &RelayOptions::sessionsPerDevice, 1, many},
    NumberOption{"--max-handshakes", &RelayOptions::maxHandshakes, 1, many},
    NumberOption{"--handshakes-per-address", &RelayOptions::handshakesPerAddress, 1, many},
    NumberOption{"--rate-session", &RelayOptions::rateSession, 0, many},
    NumberOption{"--rate-total", &RelayOptions::rateTotal, 0, many},
    NumberOption{"--idle-seconds", &RelayOptions::idleSeconds, 1, 86400},
    NumberOption{"--handshake-seconds", &RelayOptions::handshakeSeconds, 1, 3600},
    NumberOption{"--control-idle-seconds", &RelayOptions::controlIdleSeconds, 1, 86400},
    NumberOption{"--buffer-kib", &RelayOptions::bufferKiB, 4, 16384},
};

constexpr const char* usage =
    "Aufruf: quorva-relay [--listen ADRESSE] [--port N] [--OPTION N]...\n"
    "  Standard: alle Adressen (IPv4 und IPv6), Port 8710. Zahlen-Optionen mit ihrem Standard:\n";

void printUsage() {
    std::fputs(usage, stderr);
    // Read from a fresh RelayOptions, so the printed figures follow the defaults in the struct.
    RelayOptions defaults;
    for (const auto& row : numberOptions)
        std::fprintf(stderr, "    %.*s %llu\n", static_cast<int>(row.name.size()), row.name.data(),
                     static_cast<unsigned long long>(defaults.*row.field));
    std::fputs("  Raten in Bytes pro Sekunde (0: ohne Grenze), Zeiten in Sekunden.\n", stderr);
}

// Takes digits only, and the whole text: 12x, -1 and an empty text give none, as does a number too
// big for 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<RelayOptions> parseRelayOptions(int argc, char** argv) {
    RelayOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        // A name in last place has no value, so a lone --help ends here with the usage as well.
        if (i + 1 >= argc) {
            printUsage();
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        if (name == "--listen") {
            options.listen = std::string(value);
            continue;
        }
        const NumberOption* row = nullptr;
        for (const auto& candidate : numberOptions)
            if (candidate.name == name) row = &candidate;
        auto parsed = number(value);
        // An unknown name arrives with row null and gets the usage alone; a known one is named
        // with its bad value first.
        if (!row || !parsed || *parsed < row->min || *parsed > row->max) {
            if (row)
                std::fprintf(stderr, "Ungültiger Wert für %s: „%s“\n", argv[i - 1], argv[i]);
            printUsage();
            return std::nullopt;
        }
        // A repeated option overwrites the earlier value: the last one counts.
        options.*row->field = *parsed;
    }
    return options;
}

}  // namespace quorva::relay
