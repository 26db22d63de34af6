/*
 * Gives engine tests their surroundings: scratch folders, options that keep an engine on loopback,
 * a small HTTP server, and clients that speak to the engine over plain sockets. Waiting is done by
 * polling: the log and event helpers hand a condition to `waitFor`, which runs it on the calling
 * thread. `EventStreamReader` piles up everything it receives, and `eventData` searches that text
 * from its beginning each time. `RawPeer` sends and reads packets on one connection, and
 * `frameBytes` builds a length-prefixed frame by hand for tests that send raw bytes.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#include <aclapi.h>
#endif
#include <sstream>
#include <thread>
#include <vector>

namespace quorva::test {

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quorva-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to this folder, which would stop the removal.
    // Both calls take an error code because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a deadline of zero still checks once.
    return done();
}

// Destroying a `std::thread` that is still joinable ends the whole process, so the thread is
// joined first.
LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::start() {
    // Already started: the same port again, without a second thread.
    if (thread_.joinable()) return port_;
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 0;
    // Cleared before the thread exists; left over as true from an earlier run, it would end the
    // wait below too soon.
    ended_ = false;
    thread_ = std::thread([this] {
        server.listen_after_bind();
        // Lets the wait below finish when listening fails at once and the server never reports
        // that it is running.
        ended_ = true;
    });
    // stop() before the server runs would be lost and leave it serving.
    while (!server.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running()) {
        // Joins the thread that has already ended, so that `start` can be tried again.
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
    // The first 11 characters of a log line are skipped and the rest must equal `line` in full: a
    // 16-character entry ending in "Ready" matches "Ready", but not "Read".
    for (const auto& l : log.lines())
        if (l.size() >= 11 && l.compare(11, std::string::npos, line) == 0) return true;
    return false;
}

bool awaitLogLine(const ActivityLog& log, const std::string& line, std::chrono::milliseconds deadline) {
    return waitFor([&] { return hasLogLine(log, line); }, deadline);
}

bool awaitLogLine(const ActivityLog& log, const LogLinePrefix& prefix, std::chrono::milliseconds deadline) {
    // Same skip of 11 characters, but only as many characters as the prefix has are compared, so
    // "Read" does match an entry that goes on with "Ready". An entry that ends before the prefix
    // does is no match.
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
    // Reported at the place given by `at`, so the failure points to the request in the test and
    // not to this helper.
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "the request got no answer: " << httplib::to_string(result.error());
    httplib::Response none;
    // No HTTP answer has status 0, so a test that goes on to compare the status fails there too
    // instead of reading an empty result.
    none.status = 0;
    return none;
}

int closedLocalPort() {
    auto result = platform::TcpListener::listen("127.0.0.1", 0);
    auto* listener = std::get_if<std::shared_ptr<platform::TcpListener>>(&result);
    return listener ? (*listener)->port() : 0;  // the port is free again once the listener goes
}

EngineOptions testEngineOptions(const std::filesystem::path& home) {
    EngineOptions options;
    options.folders.home = home;
    options.folders.temp = home / "tmp";
    options.folders.workingDir = home / "cwd";
    // Nothing listens on that port, so looking up the public address is refused on this machine
    // and does not go out to the internet.
    options.publicIPLookupURL = "http://127.0.0.1:" + std::to_string(closedLocalPort()) + "/";
    options.defaults.DiscoveryURL = "";
    options.defaults.Port = 0;  // the OS chooses: tests run side by side
    options.localIPOverride = "127.0.0.1";
    // Local-network discovery stays on loopback, on a port of its own, so
    // test engines never reach this machine's network or hear each other.
    options.lan.loopbackOnly = true;
    options.lan.port = 0;
    // Tests never start the desktop's file manager; the one that checks the
    // call injects its own launcher.
    options.reveal = [](const std::filesystem::path&) -> Status { return Error{"kein Dateimanager im Test"}; };
    return options;
}

std::string readFile(const std::filesystem::path& file) {
    // Binary keeps line endings as they are on disk. A file that cannot be opened gives an empty
    // string, just as an empty file does.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& file, std::string_view content) {
    // Replaces what the file held. The folder must exist already, since opening a stream creates
    // none.
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

#ifdef _WIN32
namespace {

// Wine keeps a file's access list as its Unix permission bits and reports
// one made from them: the system account, the owner, and "Everyone" when
// others may read. It keeps neither the list as written nor its flags.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::vector<unsigned char> processUser() {
    // The buffer holds a TOKEN_USER and, behind it, the SID its pointer refers to. Returning moves
    // the vector and keeps that memory in place; in a copy the pointer would still lead into the
    // first buffer.
    std::vector<unsigned char> user(256);
    HANDLE token = nullptr;
    DWORD size = static_cast<DWORD>(user.size());
    bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                 GetTokenInformation(token, TokenUser, user.data(), size, &size);
    if (token) CloseHandle(token);
    // An empty result means the user is unknown, which the caller must test before reading a
    // TOKEN_USER from it.
    if (!known) user.clear();
    return user;
}

}  // namespace

// On Windows: the access list does not inherit from the folder and every
// entry in it lets in the user of this process, and nobody else. Under
// Wine: every entry lets in that user or the system account (which Wine
// always lists), so "Everyone" is not among them.
bool onlyOwnerMayAccess(const std::filesystem::path& file) {
    // `acl` points into `descriptor`, so the descriptor is freed only after the last entry has
    // been looked at.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    auto user = processUser();
    const bool wine = underWine();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A missing list would let everyone in and an empty one nobody, not even the owner, so both
    // count as a failure. The loop runs only if all of this holds, which is why it may use `user`
    // and `acl` unchecked.
    bool only = !user.empty() && system && acl && acl->AceCount > 0 &&
                GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                (wine || (control & SE_DACL_PROTECTED));
    for (DWORD i = 0; only && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        // The SID is read through the layout of a plain allow entry, so an entry of another type
        // ends the check with false before its bytes are touched.
        only = GetAce(acl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
        PSID sid = only ? static_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart) : nullptr;
        only = only && (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) ||
                        (wine && EqualSid(sid, system)));
    }
    if (system) FreeSid(system);
    LocalFree(descriptor);
    return only;
}
#else
bool onlyOwnerMayAccess(const std::filesystem::path& file) {
    struct stat st {};
    // The mask drops the file type: 0100600 becomes 0600 and passes. The match is exact, so 0640
    // fails, and so does 0400, where the owner cannot write.
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}
#endif

PortHolder::PortHolder(int port) {
    auto result = platform::TcpListener::listen("127.0.0.1", port);
    // Keeping the listener is what holds the port. If it could not be opened, `listener_` stays
    // empty.
    if (auto* listener = std::get_if<std::shared_ptr<platform::TcpListener>>(&result)) listener_ = std::move(*listener);
}

PortHolder::~PortHolder() = default;

namespace {
std::unique_ptr<platform::TcpConnection> connectLoopback(int port) {
    auto result = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(5));
    auto* conn = std::get_if<std::unique_ptr<platform::TcpConnection>>(&result);
    return conn ? std::move(*conn) : nullptr;
}

// Appends what arrives on `conn` until it ends or `limit` passes.
void receiveFor(platform::TcpConnection& conn, std::chrono::milliseconds limit, std::string& into) {
    // One deadline for the whole loop, not one for each read, so a sender that never pauses cannot
    // stretch the wait.
    conn.setReadDeadline(platform::Clock::now() + limit);
    for (;;) {
        char buf[65536];
        auto result = conn.readSome(buf, sizeof buf);
        auto* n = result.ok() ? &result.value() : nullptr;
        // Timeout, error and end of stream all stop here alike; what arrived before stays in
        // `into`.
        if (!n || *n == 0) return;
        into.append(buf, *n);
    }
}
}  // namespace

EventStreamReader::EventStreamReader(int port, const std::string& extraHeaders) {
    conn_ = connectLoopback(port);
    if (!conn_) return;
    // The empty line that ends the request follows `extraHeaders` directly, so each header in it
    // must bring its own "\r\n".
    std::string request =
        "GET /api/events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extraHeaders + "\r\n";
    conn_->setWriteDeadline(platform::Clock::now() + std::chrono::seconds(5));
    conn_->writeAll(request.data(), request.size());
}

EventStreamReader::~EventStreamReader() { close(); }

// What was received stays, so it can still be searched after closing.
void EventStreamReader::close() { conn_.reset(); }

const std::string& EventStreamReader::readFor(std::chrono::milliseconds limit) {
    if (conn_) receiveFor(*conn_, limit, received_);
    return received_;
}

bool EventStreamReader::readUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Searches all text so far, so a match split over two reads is found, and one that arrived
    // earlier returns without reading.
    while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        readFor(std::chrono::milliseconds(20));
    return received_.find(text) != std::string::npos;
}

// Reads until the server closes the connection or stays silent for 5 s.
std::string rawHttp(int port, const std::string& request) {
    auto conn = connectLoopback(port);
    if (!conn) return {};
    conn->setWriteDeadline(platform::Clock::now() + std::chrono::seconds(5));
    conn->writeAll(request.data(), request.size());
    std::string out;
    for (;;) {
        // A round that adds nothing ends the loop. An answer sent at once on a connection that
        // stays open therefore takes two rounds, about 10 s; if the server closes it, the wait is
        // short.
        std::size_t before = out.size();
        receiveFor(*conn, std::chrono::seconds(5), out);
        if (out.size() == before) break;
    }
    return out;
}

}  // namespace quorva::test

namespace quorva::test {

RawPeer::RawPeer(int port) {
    auto result = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(3));
    if (auto* c = std::get_if<std::unique_ptr<platform::TcpConnection>>(&result)) conn_ = std::move(*c);
}

RawPeer::RawPeer(int port, const std::string& from) {
#ifdef _WIN32
    (void)from;  // Windows routes all of 127.0.0.0/8 only from 127.0.0.1
    auto result = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::seconds(3));
    if (auto* c = std::get_if<std::unique_ptr<platform::TcpConnection>>(&result)) conn_ = std::move(*c);
#else
    int fd = connectSocketFrom(from, port);
    if (fd < 0) return;
    // Without Nagle's algorithm small writes go out at once instead of waiting for earlier ones to
    // be acknowledged.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    conn_ = std::make_unique<platform::TcpConnection>(fd);
#endif
}

#ifndef _WIN32
int connectSocketFrom(const std::string& from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Zeroed, so the local port is 0 and the OS chooses it; only the address is fixed by `from`.
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding must come before connecting, or the OS would pick the source address itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor from here on; on failure it is closed above and the caller
    // gets -1.
    return fd;
}

std::unique_ptr<platform::TcpConnection> connectFrom(const std::string& from, int port) {
    int fd = connectSocketFrom(from, port);
    if (fd < 0) return nullptr;
    return std::make_unique<platform::TcpConnection>(fd);
}

void sendDatagram(const std::string& from, int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}
#endif

bool RawPeer::startTls(const platform::TlsIdentity& identity) {
    // The connection's `startTls` hands back an error if there was one, so `!` turns that into
    // success. Without a connection this is simply false, with no test failure added.
    return conn_ && !conn_->startTls(identity, platform::TlsRole::client, platform::Clock::now() + std::chrono::seconds(5));
}

// A peer whose connection failed reports that instead of crashing the test.
static bool hasConnection(const std::unique_ptr<platform::TcpConnection>& conn) {
    if (!conn) ADD_FAILURE() << "the raw peer has no connection to the engine";
    return conn != nullptr;
}

void RawPeer::send(const NetworkPacket& packet) {
    if (!hasConnection(conn_)) return;
    (void)writePacket(*conn_, packet);  // what the engine does with it is what the tests check
}

void RawPeer::sendRaw(const std::string& bytes) {
    // The bytes go out as they are, with no length in front, so a test can send a broken or
    // partial frame.
    if (!hasConnection(conn_)) return;
    conn_->writeAll(bytes.data(), bytes.size());
}

std::optional<NetworkPacket> RawPeer::read(std::chrono::milliseconds limit) {
    if (!hasConnection(conn_)) return std::nullopt;
    conn_->setReadDeadline(platform::Clock::now() + limit);
    auto result = readPacket(*conn_);
    auto* received = result.ok() ? &result.value() : nullptr;
    // Silence until the limit, a closed connection and a packet that cannot be read all give the
    // same empty result.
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
    // Only an error other than a timeout counts as closed; silence and an arriving byte both give
    // false. That byte is used up, so a later `read` would start one byte into a frame.
    return err && err->kind != platform::SocketError::Kind::timeout;
}

std::optional<std::string> eventData(const std::string& stream, const std::string& name, std::size_t nth) {
    // The data line must follow the event line directly, or the event is not found.
    std::string marker = "event: " + name + "\ndata: ";
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        at = stream.find(marker, at);
        if (at == std::string::npos) return std::nullopt;
        at += marker.size();
        // `nth` counts from 0: with "event: a\ndata: 1\n\nevent: a\ndata: 2\n", 0 gives "1" and 1
        // gives "2".
        if (i == nth) break;
    }
    auto end = stream.find('\n', at);
    // The line has not arrived in full yet, so no half of it is handed out.
    if (end == std::string::npos) return std::nullopt;
    return stream.substr(at, end - at);
}

std::string awaitEvent(EventStreamReader& events, const std::string& name, std::size_t nth,
                       std::chrono::milliseconds deadline) {
    std::optional<std::string> data;
    waitFor([&] {
        events.readFor(std::chrono::milliseconds(20));
        // Counted from the start of the stream, so events that came before this call count towards
        // `nth`.
        data = eventData(events.received(), name, nth);
        return data.has_value();
    }, deadline);
    // Empty after the deadline, which looks the same as an event whose data is empty.
    return data.value_or("");
}

std::string frameBytes(const std::string& body) {
    std::string out(4, '\0');
    // The length goes first, highest byte first, and leaves out its own four bytes: a body of 300
    // bytes gets 0, 0, 1, 44.
    auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
}

}  // namespace quorva::test
