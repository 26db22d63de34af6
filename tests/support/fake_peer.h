// Someone else's program as a test plays it: a listener on a loopback
// address that accepts on a thread of its own and hands each connection to
// the test's `serve`, one after the other. It stops, with every connection
// it holds shut and its thread joined, when it goes, however the test ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace quorva::test {

class FakePeer {
public:
    // What becomes of a connection once `serve` is done with it: closed,
    // held open (unread) until the peer stops, or closed with no further
    // connection accepted.
    enum class Then { close, keepOpen, stopAccepting };
    using Serve = std::function<Then(platform::TcpConnection&)>;

    // Listens on `host`:`port` (0: any free port). A listener that could not
    // be opened fails the test (not fatally) and serves nothing.
    explicit FakePeer(Serve serve, const std::string& host = "127.0.0.1", int port = 0);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int port() const { return port_; }
    // "host:port", as a card names a peer.
    std::string endpoint() const { return host_ + ":" + std::to_string(port_); }
    // Closes the listener, shuts every connection held or being served and
    // joins the thread; nothing happens the second time.
    void stop();

private:
    void acceptLoop();

    Serve serve_;
    std::string host_;
    int port_ = 0;
    std::shared_ptr<platform::TcpListener> listener_;
    std::mutex lock_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<platform::TcpConnection>> open_;
    std::thread thread_;
};

}  // namespace quorva::test
