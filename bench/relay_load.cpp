// Load for bench/relay.sh: moves bytes through a running quorva-relay, or
// over one direct loopback connection with the very same loops, or holds
// many sessions open at once.
//   quorva_relay_load through PORT BYTES   seconds for BYTES through the relay, and the session set-up time
//   quorva_relay_load direct BYTES         seconds for BYTES over one direct loopback connection
//   quorva_relay_load hold PORT N          N joined sessions; "bereit", then holds them until stdin closes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "core/identity.h"
#include "platform/device_signature.h"
#include "relay/relay_client.h"

namespace {

using namespace quorva;
using platform::TcpConnection;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t chunkBytes = 128 << 10;

// Sends exactly `size` bytes in pieces of at most chunkBytes: 300,000 bytes go out as 131,072,
// 131,072 and 37,856. writeAll() yields something true on failure, hence the inverted look of the
// test.
bool pushBytes(TcpConnection& to, std::size_t size) {
    std::vector<char> chunk(chunkBytes, 'q');
    while (size > 0) {
        auto n = std::min(size, chunk.size());
        if (to.writeAll(chunk.data(), n)) return false;
        size -= n;
    }
    return true;
}

// A read may bring less than was asked for, so the loop counts what really arrived. A read of 0
// bytes means the other end closed before `size` was reached and counts as failure.
bool drainBytes(TcpConnection& from, std::size_t size) {
    std::vector<char> chunk(chunkBytes);
    while (size > 0) {
        auto got = from.readSome(chunk.data(), std::min(size, chunk.size()));
        if (!got.ok() || got.value() == 0) return false;
        size -= got.value();
    }
    return true;
}

// `from` is the end that is written to and `to` the end that is read; the bytes travel between
// them. Reading runs on its own thread, because one thread doing both in turn would block for good
// once `size` exceeds what the connection can buffer. The clock stops only after the last byte has
// been read, not when the last write returns.
double timedCopy(TcpConnection& from, TcpConnection& to, std::size_t size) {
    auto start = std::chrono::steady_clock::now();
    auto drained = std::async(std::launch::async, [&] { return drainBytes(to, size); });
    bool pushed = pushBytes(from, size);
    if (!drained.get() || !pushed) {
        std::fputs("Übertragung abgebrochen\n", stderr);
        std::exit(1);
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

struct Pair {
    std::unique_ptr<TcpConnection> sender, device;
};

// Opens the device side under `id` with a newly generated key. A failure ends the process, so
// callers use the result without checking it.
std::unique_ptr<relay::RelayWaiter> wait(int port, const std::string& id) {
    auto key = platform::DeviceSigner::generate();
    auto opened = relay::RelayWaiter::open({"127.0.0.1", port}, id, key.value());
    if (!std::holds_alternative<std::unique_ptr<relay::RelayWaiter>>(opened)) {
        std::fputs("Warten am Relay fehlgeschlagen\n", stderr);
        std::exit(1);
    }
    return std::move(std::get<std::unique_ptr<relay::RelayWaiter>>(opened));
}

// Joins one sender to the waiter registered under the same `id`. The two halves need each other,
// so nextSession() runs on a second thread while this one dials. device.get() ends that thread's
// work before the function returns, which keeps the captured reference to `waiter` valid.
Pair session(int port, relay::RelayWaiter& waiter, const std::string& id) {
    auto device = std::async(std::launch::async, [&] { return waiter.nextSession(); });
    auto sender = relay::openRelaySession({"127.0.0.1", port}, id, std::nullopt, std::chrono::seconds(10));
    auto joined = device.get();
    if (!std::holds_alternative<std::unique_ptr<TcpConnection>>(sender) ||
        !std::holds_alternative<std::unique_ptr<TcpConnection>>(joined)) {
        std::fputs("Sitzung fehlgeschlagen\n", stderr);
        std::exit(1);
    }
    return {std::move(std::get<std::unique_ptr<TcpConnection>>(sender)),
            std::move(std::get<std::unique_ptr<TcpConnection>>(joined))};
}

int through(int port, std::size_t size) {
    auto id = generateUUID();
    auto waiter = wait(port, id);
    // The set-up time starts after wait(), so it covers joining the session but neither key
    // generation nor registering the waiter. It is printed second, although it is measured first.
    auto start = std::chrono::steady_clock::now();
    auto pair = session(port, *waiter, id);
    double setup = Seconds(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %.6f\n", timedCopy(*pair.sender, *pair.device, size), setup);
    return 0;
}

int direct(std::size_t size) {
    // Port 0 lets the system pick a free port, which listener->port() then reports to the dialling
    // side.
    auto listened = platform::TcpListener::listen("127.0.0.1", 0);
    auto listener = std::get<std::shared_ptr<platform::TcpListener>>(listened);
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto dialled = TcpConnection::connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
    auto from = std::move(std::get<std::unique_ptr<TcpConnection>>(dialled));
    std::unique_ptr<TcpConnection> owned = std::move(accepted.get().value());
    std::printf("%.4f\n", timedCopy(*from, *owned, size));
    return 0;
}

int hold(int port, int count) {
    auto id = generateUUID();
    auto waiter = wait(port, id);
    // Keeps both ends of every session alive; dropping a Pair would release its connections and
    // the load would shrink.
    std::vector<Pair> pairs;
    for (int i = 0; i < count; ++i) {
        pairs.push_back(session(port, *waiter, id));
        // A little traffic each way, so every session has touched its buffers.
        if (!pushBytes(*pairs.back().sender, chunkBytes) || !drainBytes(*pairs.back().device, chunkBytes) ||
            !pushBytes(*pairs.back().device, chunkBytes) || !drainBytes(*pairs.back().sender, chunkBytes))
            return 1;
    }
    std::puts("bereit");
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // word would not see it while this process sits in the loop below.
    std::fflush(stdout);
    std::string line;
    // Input lines are ignored; only the end of stdin leaves the loop. The pairs are then destroyed
    // before the waiter, in reverse order of declaration.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

// The argument count must match the mode exactly. A wrong call exits with 2, while a failed
// transfer or session exits with 1, so a script can tell them apart.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "through" && argc == 4) return through(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (mode == "direct" && argc == 3) return direct(std::strtoull(argv[2], nullptr, 10));
    if (mode == "hold" && argc == 4) return hold(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fputs("Aufruf: quorva_relay_load through PORT BYTES | direct BYTES | hold PORT N\n", stderr);
    return 2;
}
