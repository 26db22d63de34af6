/*
 * Accepts connections on one thread and runs the test's `serve` on each outside `lock_`, so `stop`
 * can shut a connection that is still being served. `open_` and `stopping_` are what the two
 * threads share.
 */
#include "support/fake_peer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace quorva::test {

FakePeer::FakePeer(Serve serve, const std::string& host, int port) : serve_(std::move(serve)), host_(host) {
    auto listening = platform::TcpListener::listen(host, port);
    auto* listener = std::get_if<std::shared_ptr<platform::TcpListener>>(&listening);
    if (!listener) {
        ADD_FAILURE() << "the fake peer cannot listen on " << host << ":" << port;
        return;
    }
    listener_ = std::move(*listener);
    port_ = listener_->port();
    thread_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() { stop(); }

void FakePeer::stop() {
    if (!listener_) return;
    {
        std::lock_guard guard(lock_);
        // Set under the lock that guards `open_`: a connection accepted later sees the flag and is
        // dropped, one already listed is shut below.
        stopping_ = true;
        for (auto& conn : open_) conn->shutdown();
    }
    listener_->close();
    if (thread_.joinable()) thread_.join();
    // Only after the join: the loop erases its connection from this list and must still find it
    // there.
    open_.clear();
}

void FakePeer::acceptLoop() {
    for (;;) {
        auto accepted = listener_->accept();
        auto* conn = accepted.ok() ? &accepted.value() : nullptr;
        if (!conn) return;
        std::shared_ptr<platform::TcpConnection> current = std::move(*conn);
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            open_.push_back(current);
        }
        Then then = serve_(*current);
        if (then != Then::keepOpen) {
            std::lock_guard guard(lock_);
            open_.erase(std::find(open_.begin(), open_.end(), current));
        }
        if (then == Then::stopAccepting) return;
    }
}

}  // namespace quorva::test
