// The real quorva-relay, started by a test on a port the OS chooses and
// stopped (SIGTERM, then reaped) however the test ends; its log is collected
// line by line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace quorva::relay::test {

class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> options = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int port() const { return port_; }
    std::vector<std::string> log() const;
    // Whether a log line containing `text` came before the deadline.
    bool awaitLog(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10)) const;

private:
    void readLog(int fd);
    int pid_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// A TCP connection to 127.0.0.1:port from the loopback address `from`
// (127.0.0.2, ...): another host, as the relay counts it.
std::unique_ptr<platform::TcpConnection> connectFrom(const std::string& from, int port);

// Polls `done` until it holds or `within` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace quorva::relay::test
