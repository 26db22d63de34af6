// TCP sockets with deadlines. A deadline is a point in time after which
// reads or writes fail; none means wait as long as it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"

namespace quorva::platform {

class TlsIdentity;
class TlsSession;
enum class TlsRole;
struct TlsPeer;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Whatever the system needs before its first socket (Winsock on Windows);
// safe to call from any thread, any number of times.
Status startNetworking();

struct SocketError {
    enum class Kind { closed, timeout, other };
    Kind kind = Kind::other;
    std::string message;
};

class TcpConnection {
public:
    explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects within `limit`. (Still a variant: the discovery server reads
    // it as one.)
    static std::variant<std::unique_ptr<TcpConnection>, SocketError> connect(const std::string& host, int port,
                                                                             std::chrono::milliseconds limit);

    void setReadDeadline(Deadline d) { readDeadline_ = d; }
    void setWriteDeadline(Deadline d) { writeDeadline_ = d; }

    // Fills the whole buffer or fails; a stream that ends early is `closed`.
    // Both end at their deadline, however much is left to move.
    std::optional<SocketError> readExactly(void* out, std::size_t size);
    std::optional<SocketError> writeAll(const void* data, std::size_t size);
    // Reads what has arrived, at least one byte, waiting up to the read
    // deadline; 0 when the stream has ended.
    Result<std::size_t, SocketError> readSome(void* out, std::size_t size);

    // True when a read would not block (data, the end of the stream or an
    // error is waiting), checked for at most `wait`.
    bool readable(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // "address:port" of the other side; IPv6 in square brackets.
    std::string remoteAddress() const;
    // Makes pending and later reads and writes fail (from any thread).
    void shutdown();

    // The first byte that arrives, left in place for the next read; by the
    // read deadline. `closed` when the stream ends before it.
    Result<std::uint8_t, SocketError> peekByte();
    // Runs a TLS handshake by `deadline`; from then on every read and write
    // of this connection goes through the session (platform/tls.h).
    std::optional<SocketError> startTls(const TlsIdentity& identity, TlsRole role, Deadline deadline);
    bool encrypted() const { return tls_ != nullptr; }
    // What the other side's certificate showed; only when encrypted.
    const TlsPeer* tlsPeer() const;
    // Six digits both ends of the session derive alike; only when encrypted.
    std::optional<std::string> comparisonCode() const;

private:
    std::optional<SocketError> waitFor(bool forWrite, const Deadline& deadline);
    struct EndSession {
        void operator()(TlsSession* session) const;
    };

    std::intptr_t handle_;
    std::unique_ptr<TlsSession, EndSession> tls_;
    Deadline readDeadline_;
    Deadline writeDeadline_;
};

class TcpListener {
public:
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on host:port (port 0: the OS chooses). (Still a variant: the
    // discovery server reads it as one.)
    static std::variant<std::shared_ptr<TcpListener>, SocketError> listen(const std::string& host, int port);

    // Waits for the next connection. After close() it fails with `closed`;
    // any other error (no descriptors left, a connection reset before it was
    // taken) leaves the listener usable.
    Result<std::unique_ptr<TcpConnection>, SocketError> accept();
    int port() const { return port_; }
    // Wakes a waiting accept() and makes every later one fail.
    void close();

    // For a server that watches the listener with a poller of its own: takes
    // a waiting connection without ever waiting for one (the listener stops
    // blocking from the first call). The connection's socket does not block
    // either, and the caller owns it (TcpConnection closes it).
    struct Waiting {
        std::intptr_t handle;
        std::string address;  // numeric, of the other side
        int port;
    };
    struct Taken {
        std::optional<Waiting> connection;
        bool noneWaiting = false;  // neither: an error (no descriptors left, ...)
    };
    Taken acceptWaiting();
    std::intptr_t handle() const { return handle_; }

private:
    TcpListener(std::intptr_t handle, int port) : handle_(handle), port_(port) {}
    std::intptr_t handle_;
    int port_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> nonBlocking_{false};
};

}  // namespace quorva::platform
