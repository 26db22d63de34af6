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

void serveInBackground(httplib::Server& server, std::thread& thread) {
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    options.reveal = [](const std::filesystem::path&) -> std::optional<std::string> {
        return std::string("kein Dateimanager im Test");
    };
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

void RawPeer::send(const NetworkPacket& packet) { writePacket(*conn_, packet); }

void RawPeer::sendRaw(const std::string& bytes) { conn_->writeAll(bytes.data(), bytes.size()); }

std::optional<NetworkPacket> RawPeer::read(std::chrono::milliseconds limit) {
    conn_->setReadDeadline(platform::Clock::now() + limit);
    auto result = readPacket(*conn_);
    auto* received = std::get_if<ReceivedPacket>(&result);
    if (!received) return std::nullopt;
    NetworkPacket packet = received->decoded.packet;
    if (received->decoded.hasFileData) packet.FileData = std::string(received->decoded.fileData());
    return packet;
}

bool RawPeer::closedByPeer(std::chrono::milliseconds limit) {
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
