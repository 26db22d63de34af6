// Shared helpers for the tests: a temporary folder, waiting with a deadline,
// engines on loopback with their own homes, and a raw event-stream reader.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include <thread>

#include "app/engine.h"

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

// Serves `server` (already bound) on `thread` and returns once it runs, so a
// later stop() cannot be lost.
void serveInBackground(httplib::Server& server, std::thread& thread);

// A local TCP port that nothing listens on right now.
int closedLocalPort();

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view content);

// Holds a loopback TCP port the way another program would.
class PortHolder {
public:
    explicit PortHolder(int port);  // 0: any free port
    ~PortHolder();
    bool holds() const { return fd_ >= 0; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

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
    bool connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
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
    bool connected() const { return conn_ != nullptr; }
    void send(const NetworkPacket& packet);
    void sendRaw(const std::string& bytes);
    // The next packet, or nullopt when the connection ends or `limit` passes.
    std::optional<NetworkPacket> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // True when the engine closed the connection within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    std::unique_ptr<platform::TcpConnection> conn_;
};

// The data line of the first event `name` in a stream text, if any.
std::optional<std::string> eventData(const std::string& stream, const std::string& name, std::size_t nth = 0);

// A 4-byte big-endian length followed by `body`.
std::string frameBytes(const std::string& body);

}  // namespace quorva::test
