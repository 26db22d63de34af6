// Shared helpers for the tests: a temporary folder, waiting with a deadline,
// engines on loopback with their own homes, a raw event-stream reader, HTTP
// servers on their own threads, and checked access to answers that may be
// missing.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/engine.h"
#include "platform/socket.h"

namespace quorva::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `done` until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Engine options for a test: everything under `home`, the public lookup
// pointed at a closed local port, and loopback as the interface address.
EngineOptions testEngineOptions(const std::filesystem::path& home);

// An HTTP server on a free loopback port, served from a thread of its own.
// Routes go on `server` before start(); the server is stopped and its thread
// joined when this object goes, however the test ends (a failed ASSERT
// included). Declare it after everything its handlers use, so it goes first.
class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds to a free port on 127.0.0.1, serves, and returns once the server
    // runs, so a later stop() cannot be lost: the port, or 0 when the server
    // could not be bound or started.
    int start();
    // Stops the server and joins its thread; nothing happens when it is not
    // serving.
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

    httplib::Server server;

private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
};

// The value of `result`; a failed result fails the test with its message and
// gives an empty value, so the test reports instead of crashing.
template <typename T>
T readable(Result<T> result, std::source_location where = std::source_location::current()) {
    if (result.ok()) return std::move(result.value());
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << result.message();
    return T{};
}

// A local TCP port that nothing listens on right now.
int closedLocalPort();

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view content);
// Whether nobody but the user running the test may open the file: mode
// 0600 on Linux, an access list of that user alone on Windows (under Wine,
// which reports a list made from Unix permission bits: that user and the
// system account, without "Everyone").
bool onlyOwnerMayAccess(const std::filesystem::path& file);

// Holds a loopback TCP port the way another program would.
class PortHolder {
public:
    explicit PortHolder(int port);  // 0: any free port
    ~PortHolder();
    bool holds() const { return listener_ != nullptr; }
    int port() const { return listener_ ? listener_->port() : 0; }

private:
    std::shared_ptr<platform::TcpListener> listener_;
};

// Whether the log holds `line` (without its time prefix) right now.
bool hasLogLine(const ActivityLog& log, const std::string& line);

// The start of a log line (after its time prefix), for awaitLogLine.
struct LogLinePrefix {
    std::string text;
};

// Waits until the log holds `line` (without its time prefix), or a line
// that starts with `prefix`; false when none came before the deadline.
bool awaitLogLine(const ActivityLog& log, const std::string& line,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
bool awaitLogLine(const ActivityLog& log, const LogLinePrefix& prefix,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
bool awaitLogLine(Engine& engine, const std::string& line,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
bool awaitLogLine(Engine& engine, const LogLinePrefix& prefix,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// A raw HTTP connection that reads an event stream frame by frame.
class EventStreamReader {
public:
    EventStreamReader(int port, const std::string& extraHeaders = "");
    ~EventStreamReader();
    // Appends whatever arrives within `limit`; returns everything read so far.
    const std::string& readFor(std::chrono::milliseconds limit);
    // Reads until `text` appears in the stream or `limit` passes.
    bool readUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    const std::string& received() const { return received_; }
    void close();
    bool connected() const { return conn_ != nullptr; }

private:
    std::unique_ptr<platform::TcpConnection> conn_;
    std::string received_;
};

// Sends one raw HTTP request and returns the whole answer (status line,
// headers and body) as text.
std::string rawHttp(int port, const std::string& request);

}  // namespace quorva::test

#include "peer/framing.h"

namespace quorva::test {

// A peer on loopback that speaks the packet protocol to an engine.
class RawPeer {
public:
    explicit RawPeer(int port);
    // Connects from the loopback address `from` (127.0.0.2, ...), so that
    // per-address limits see another machine.
    RawPeer(int port, const std::string& from);
    bool connected() const { return conn_ != nullptr; }
    // Opens TLS as the dialling side with `identity`; false when the
    // handshake failed.
    bool startTls(const platform::TlsIdentity& identity);
    void send(const NetworkPacket& packet);
    void sendRaw(const std::string& bytes);
    // The next packet, or nullopt when the connection ends or `limit` passes.
    std::optional<NetworkPacket> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // True when the engine closed the connection within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    std::unique_ptr<platform::TcpConnection> conn_;
};

#ifndef _WIN32
// A TCP socket bound to the loopback address `from` (127.0.0.2, ...) and
// connected to 127.0.0.1:port, so that the listener sees another machine;
// -1 when it could not connect. The caller closes it.
int connectSocketFrom(const std::string& from, int port);
// The same socket as a connection; none when it could not connect.
std::unique_ptr<platform::TcpConnection> connectFrom(const std::string& from, int port);

// One UDP datagram from the loopback address `from` (127.0.0.2, ...) to
// 127.0.0.1:port: another machine on the local network, as the listener sees it.
void sendDatagram(const std::string& from, int port, const std::string& bytes);
#endif

// The data line of the first event `name` in a stream text, if any.
std::optional<std::string> eventData(const std::string& stream, const std::string& name, std::size_t nth = 0);

// Reads `events` until the event `name` has come `nth` + 1 times and returns
// the data line of that one; empty when it did not come before the deadline.
std::string awaitEvent(EventStreamReader& events, const std::string& name, std::size_t nth = 0,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// The answer a request got. When it got none, the test fails (not fatally)
// at the caller's line with the client's error, and an empty answer with
// status 0 comes back, so the checks that follow fail instead of crashing.
httplib::Response checked(httplib::Result&& result, std::source_location at = std::source_location::current());

// The value `optional` holds. When it holds none, the test fails (not
// fatally) at the caller's line and a default value comes back.
template <class T>
T checked(std::optional<T>&& optional, std::source_location at = std::source_location::current()) {
    if (optional) return std::move(*optional);
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected a value, got none";
    return T{};
}

// A 4-byte big-endian length followed by `body`.
std::string frameBytes(const std::string& body);

}  // namespace quorva::test
