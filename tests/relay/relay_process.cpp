/*
 * Starts the relay executable as a child process whose standard output runs through a pipe to a
 * reader thread. That thread splits the stream into lines and stores them under a mutex, and the
 * log queries work on copies of them. The constructor learns the port from this same log, so the
 * reader has to run before the wait begins. Ending the child also ends the reader, because the
 * pipe then reaches its end.
 */
#include "relay_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace quorva::relay::test {

RelayProcess::RelayProcess(std::vector<std::string> options) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // QUORVA_RELAY names another build of the relay (the Windows one), and
    // QUORVA_RELAY_LAUNCHER what runs it (Wine).
    std::vector<std::string> args;
    // The launcher has to come first, since the first argument is also the path that gets
    // executed.
    if (const char* launcher = std::getenv("QUORVA_RELAY_LAUNCHER")) args.emplace_back(launcher);
    const char* relay = std::getenv("QUORVA_RELAY");
    args.emplace_back(relay ? relay : QUORVA_RELAY_EXECUTABLE);
    for (const char* option : {"--listen", "::", "--port", "0"}) args.emplace_back(option);
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies takes its relay with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // execv wants a null-terminated array of pointers; these point into args, which therefore
        // has to stay unchanged until the call.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. _Exit skips the exit handlers and stream buffers
        // inherited from the test process.
        std::_Exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { readLog(fd); });
    constexpr std::string_view marker = "lauscht auf Port ";
    waitUntil([&] {
        for (const auto& line : log())
            if (auto at = line.find(marker); at != std::string::npos) {
                // atoi stops at the first non-digit, so "lauscht auf Port 40123" gives 40123.
                port_ = std::atoi(line.c_str() + at + marker.size());
                return true;
            }
        return false;
    }, std::chrono::seconds(60));  // Wine takes its time to start
    if (port_ == 0) throw std::runtime_error("quorva-relay did not start");
}

RelayProcess::~RelayProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

void RelayProcess::readLog(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        // A read may end anywhere in a line: "ab\ncd" stores "ab" and keeps "cd" until its newline
        // arrives.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    ::close(fd);
}

std::vector<std::string> RelayProcess::log() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool RelayProcess::awaitLog(const std::string& text, std::chrono::milliseconds within) const {
    return waitUntil(
        [&] {
            // Each poll scans from the first line, so text logged before the call counts too.
            for (const auto& line : log())
                if (line.find(text) != std::string::npos) return true;
            return false;
        },
        within);
}

std::unique_ptr<platform::TcpConnection> connectFrom(const std::string& from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding before connecting fixes the source address; the local port stays 0, so the system
    // picks one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<platform::TcpConnection>(fd);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // The condition is tested before the deadline, so it runs at least once even when the time
    // allowed is zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorva::relay::test
