#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quorva::test {

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quorva-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::start() {
    if (thread_.joinable()) return port_;
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 0;
    ended_ = false;
    thread_ = std::thread([this] {
        server.listen_after_bind();
        ended_ = true;
    });
    // stop() before the server runs would be lost and leave it serving.
    while (!server.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running()) {
        stop();
        return 0;
    }
    port_ = port;
    return port_;
}

void LoopbackServer::stop() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool hasLogLine(const ActivityLog& log, const std::string& line) {
    for (const auto& l : log.lines())
        if (l.size() >= 11 && l.compare(11, std::string::npos, line) == 0) return true;
    return false;
}

bool awaitLogLine(const ActivityLog& log, const std::string& line, std::chrono::milliseconds deadline) {
    return waitFor([&] { return hasLogLine(log, line); }, deadline);
}

bool awaitLogLine(const ActivityLog& log, const LogLinePrefix& prefix, std::chrono::milliseconds deadline) {
    return waitFor([&] {
        for (const auto& l : log.lines())
            if (l.size() >= 11 && l.compare(11, prefix.text.size(), prefix.text) == 0) return true;
        return false;
    }, deadline);
}

bool awaitLogLine(Engine& engine, const std::string& line, std::chrono::milliseconds deadline) {
    return awaitLogLine(engine.log(), line, deadline);
}

bool awaitLogLine(Engine& engine, const LogLinePrefix& prefix, std::chrono::milliseconds deadline) {
    return awaitLogLine(engine.log(), prefix, deadline);
}

httplib::Response checked(httplib::Result&& result, std::source_location at) {
    if (result) return std::move(*result);
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "the request got no answer: " << httplib::to_string(result.error());
    httplib::Response none;
    none.status = 0;
    return none;
}

int closedLocalPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

EngineOptions testEngineOptions(const std::filesystem::path& home) {
    EngineOptions options;
    options.folders.home = home;
    options.folders.temp = home / "tmp";
    options.folders.workingDir = home / "cwd";
    options.publicIPLookupURL = "http://127.0.0.1:" + std::to_string(closedLocalPort()) + "/";
    options.defaults.DiscoveryURL = "";
    options.defaults.Port = 0;  // the OS chooses: tests run side by side
    options.localIPOverride = "127.0.0.1";
    // Tests never start the desktop's file manager; the one that checks the
    // call injects its own launcher.
    options.reveal = [](const std::filesystem::path&) -> Status { return Error{"kein Dateimanager im Test"}; };
    return options;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

PortHolder::PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}
}  // namespace

EventStreamReader::EventStreamReader(int port, const std::string& extraHeaders) {
    fd_ = connectLoopback(port);
    if (fd_ >= 0)
        sendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extraHeaders +
                         "\r\n");
}

EventStreamReader::~EventStreamReader() { close(); }

void EventStreamReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

const std::string& EventStreamReader::readFor(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
}

bool EventStreamReader::readUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        readFor(std::chrono::milliseconds(20));
    return received_.find(text) != std::string::npos;
}

std::string rawHttp(int port, const std::string& request) {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quorva::test

namespace quorva::test {

RawPeer::RawPeer(int port) {
    auto result = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(3));
    if (auto* c = std::get_if<std::unique_ptr<platform::TcpConnection>>(&result)) conn_ = std::move(*c);
}

// A peer whose connection failed reports that instead of crashing the test.
static bool hasConnection(const std::unique_ptr<platform::TcpConnection>& conn) {
    if (!conn) ADD_FAILURE() << "the raw peer has no connection to the engine";
    return conn != nullptr;
}

void RawPeer::send(const NetworkPacket& packet) {
    if (!hasConnection(conn_)) return;
    writePacket(*conn_, packet);
}

void RawPeer::sendRaw(const std::string& bytes) {
    if (!hasConnection(conn_)) return;
    conn_->writeAll(bytes.data(), bytes.size());
}

std::optional<NetworkPacket> RawPeer::read(std::chrono::milliseconds limit) {
    if (!hasConnection(conn_)) return std::nullopt;
    conn_->setReadDeadline(platform::Clock::now() + limit);
    auto result = readPacket(*conn_);
    auto* received = std::get_if<ReceivedPacket>(&result);
    if (!received) return std::nullopt;
    NetworkPacket packet = received->decoded.packet;
    if (received->decoded.hasFileData) packet.FileData = std::string(received->decoded.fileData());
    return packet;
}

bool RawPeer::closedByPeer(std::chrono::milliseconds limit) {
    if (!hasConnection(conn_)) return false;
    conn_->setReadDeadline(platform::Clock::now() + limit);
    char byte;
    auto err = conn_->readExactly(&byte, 1);
    return err && err->kind != platform::SocketError::Kind::timeout;
}

std::optional<std::string> eventData(const std::string& stream, const std::string& name, std::size_t nth) {
    std::string marker = "event: " + name + "\ndata: ";
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        at = stream.find(marker, at);
        if (at == std::string::npos) return std::nullopt;
        at += marker.size();
        if (i == nth) break;
    }
    auto end = stream.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return stream.substr(at, end - at);
}

std::string awaitEvent(EventStreamReader& events, const std::string& name, std::size_t nth,
                       std::chrono::milliseconds deadline) {
    std::optional<std::string> data;
    waitFor([&] {
        events.readFor(std::chrono::milliseconds(20));
        data = eventData(events.received(), name, nth);
        return data.has_value();
    }, deadline);
    return data.value_or("");
}

std::string frameBytes(const std::string& body) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
}

}  // namespace quorva::test
