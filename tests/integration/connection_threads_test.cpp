// The piece under the web server, the discovery server and the peer
// listener: real connections on loopback from 127.0.0.2 and 127.0.0.3 fill
// the cap of one address and the cap of all, refusals are reported once per
// address, a freed slot is taken again, and stop() waits for connections
// that are still being served.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/connection_threads.h"
#include "platform/socket.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using Refusal = AddressQuota::Refusal;

// Accepts on loopback and hands every connection to `threads`; a connection
// is served until its client closes it.
class Server {
public:
    explicit Server(ConnectionThreads::Options options) : threads_(std::move(options)) {
        listener_ = std::get<std::shared_ptr<platform::TcpListener>>(platform::TcpListener::listen("127.0.0.1", 0));
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Server() {
        listener_->close();
        acceptor_.join();
    }

    int port() const { return listener_->port(); }
    ConnectionThreads& threads() { return threads_; }
    int started() const { return started_; }
    int finished() const { return finished_; }
    std::vector<std::pair<std::string, Refusal>> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    void acceptLoop() {
        for (;;) {
            auto accepted = listener_->accept();
            auto* conn = accepted.ok() ? &accepted.value() : nullptr;
            if (!conn) return;
            const std::string address = hostOfEndpoint((*conn)->remoteAddress());
            std::shared_ptr<platform::TcpConnection> shared = std::move(*conn);
            threads_.run(
                address, [this, shared] { serve(*shared); },
                [this, address](Refusal refusal) {
                    std::lock_guard lock(mutex_);
                    reports_.emplace_back(address, refusal);
                });
        }
    }
    void serve(platform::TcpConnection& conn) {
        ++started_;
        char byte;
        for (;;) {
            auto read = conn.readSome(&byte, 1);
            if (!read.ok() || read.value() == 0) break;
        }
        ++finished_;
    }

    ConnectionThreads threads_;
    std::shared_ptr<platform::TcpListener> listener_;
    std::thread acceptor_;
    std::atomic<int> started_{0};
    std::atomic<int> finished_{0};
    std::mutex mutex_;
    std::vector<std::pair<std::string, Refusal>> reports_;
};

ConnectionThreads::Options caps(std::size_t perAddress, std::size_t total) {
    ConnectionThreads::Options o;
    o.perAddress = perAddress;
    o.total = total;
    return o;
}

using Clients = std::vector<std::unique_ptr<test::RawPeer>>;

// Connects from `from` and waits until the server serves that many.
test::RawPeer* connectServed(Server& server, Clients& clients, const std::string& from) {
    const int before = server.started();
    clients.push_back(std::make_unique<test::RawPeer>(server.port(), from));
    EXPECT_TRUE(clients.back()->connected());
    EXPECT_TRUE(test::waitFor([&] { return server.started() == before + 1; })) << "not served: " << from;
    return clients.back().get();
}

// Connects from `from` and expects the connection closed at once.
void expectRefused(Server& server, const std::string& from) {
    test::RawPeer refused(server.port(), from);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closedByPeer()) << "served: " << from;
}

TEST(ConnectionThreads, CapsPerAddressAndInAllRefuseAndReportOncePerAddress) {
    Server server(caps(2, 3));
    Clients clients;
    connectServed(server, clients, "127.0.0.2");
    connectServed(server, clients, "127.0.0.2");
    // 127.0.0.2 holds its share; another address still gets in.
    expectRefused(server, "127.0.0.2");
    expectRefused(server, "127.0.0.2");
    connectServed(server, clients, "127.0.0.3");
    // Every slot is taken now.
    expectRefused(server, "127.0.0.3");
    expectRefused(server, "127.0.0.3");
    EXPECT_EQ(server.threads().running(), 3u);
    using Report = std::pair<std::string, Refusal>;
    EXPECT_EQ(server.reports(), (std::vector<Report>{{"127.0.0.2", Refusal::address}, {"127.0.0.3", Refusal::total}}));

    // A connection that ends gives its slot back.
    clients.front().reset();
    ASSERT_TRUE(test::waitFor([&] { return server.threads().running() == 2; }));
    connectServed(server, clients, "127.0.0.2");
    EXPECT_EQ(server.started(), 4);
}

TEST(ConnectionThreads, StopWaitsForConnectionsStillServedAndRefusesNewOnes) {
    Server server(caps(16, 64));
    Clients clients;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) connectServed(server, clients, from);
    auto stopped = std::async(std::launch::async, [&] { server.threads().stop(); });
    // The connections end only as their clients leave.
    clients.clear();
    stopped.get();
    EXPECT_EQ(server.finished(), 3);
    EXPECT_EQ(server.threads().running(), 0u);
    expectRefused(server, "127.0.0.2");
    EXPECT_EQ(server.started(), 3);
    EXPECT_TRUE(server.reports().empty());
}

std::size_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Runs a connection on each way of handling a missing thread, with an
// address space too small for another thread stack; a bit set for each way
// that went wrong.
int serveWithoutThreads() {
    using Way = ConnectionThreads::WithoutThread;
    struct Case {
        Way way;
        bool served;
    };
    const Case cases[] = {{Way::drop, false}, {Way::standby, true}};
    std::vector<std::unique_ptr<ConnectionThreads>> pieces;
    std::atomic<int> noThread{0};
    for (const auto& c : cases) {
        auto options = caps(1, 1);
        options.withoutThread = c.way;
        options.noThread = [&](const std::system_error&) { ++noThread; };
        pieces.push_back(std::make_unique<ConnectionThreads>(std::move(options)));
    }
    rlimit limit{addressSpaceInUse() + (1 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 16;
    int wrong = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::atomic<bool> ran{false};
        auto owned = std::make_shared<int>(1);
        std::weak_ptr<int> watch = owned;
        bool served = pieces[i]->run("127.0.0.2", [&ran, owned] { ran = true; });
        owned.reset();
        pieces[i]->waitIdle();
        // The slot is back: the address may connect again.
        bool again = pieces[i]->run("127.0.0.2", [] {});
        pieces[i]->waitIdle();
        if (served != cases[i].served || ran != cases[i].served || !watch.expired() || again != cases[i].served)
            wrong |= 1 << i;
    }
    if (noThread != 4) wrong |= 8;
    return wrong;
}

// Without a thread to be had, each way still serves or drops the connection
// as it says, reports it, and never loses the slot.
TEST(ConnectionThreadsDeathTest, WithoutAThreadEachWayServesOrDropsAndGivesTheSlotBack) {
#ifdef QUORVA_SANITIZED_BUILD
    // AddressSanitizer needs far more address space than the small limit
    // that leaves no room for a thread: it dies before the test begins.
    GTEST_SKIP() << "needs a build without AddressSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(serveWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorva
