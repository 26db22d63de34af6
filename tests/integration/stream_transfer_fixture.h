// What the streamed-file tests share: a large test file made on the fly,
// the page's upload of it to the sender's /api/send, and two engines on
// loopback whose receiver accepts and cancels through its own API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "peer/network_packet.h"
#include "support/two_engines.h"

namespace quorva::stream_test {

inline constexpr std::size_t MiB = 1 << 20;
#ifdef QUORVA_SANITIZED_BUILD
inline constexpr std::size_t bigFile = 48 * MiB;
#else
inline constexpr std::size_t bigFile = 200 * MiB;
#endif
// Just too large for one packet: it must be streamed.
inline constexpr std::size_t streamedFile = 40 * MiB;

// The file's bytes: a random block whose copies differ, made on the fly.
class TestFile {
public:
    explicit TestFile(std::size_t size);
    std::size_t size() const { return size_; }
    // Copies bytes [offset, offset + n) of the file to `out`.
    void bytes(std::size_t offset, std::size_t n, char* out) const;
    std::string digest() const;

private:
    std::size_t size_;
    std::vector<char> block_;
};

std::string digestOf(const std::filesystem::path& file);
std::vector<std::string> filesIn(const std::filesystem::path& dir);
bool hasPartialFile(const std::filesystem::path& dir);

// Where the upload's form fields go: before the file (as the page sends
// them), after it, or before it with one more part after it.
enum class Fields { first, last, aroundFile };

// How the test's upload goes: its field layout, and a hook that sees each
// offset of the file before its bytes go (false cuts the upload there).
struct Upload {
    explicit Upload(std::string to) : endpoint(std::move(to)) {}
    std::string endpoint;
    std::string fileName = "video.mp4";
    std::string requestID;
    Fields fields = Fields::first;
    std::function<bool(std::size_t)> beforeBytes = [](std::size_t) { return true; };
    // Sees the end of the file's bytes, before the rest of the form goes.
    std::function<void()> afterBytes = [] {};
};

inline const std::string formBoundary = "----quorvaTestBoundary7MA4YWxk";

// The multipart body around the file's bytes, as `up` lays it out.
struct Form {
    std::string head, tail;
};
Form formAround(const Upload& up);

// Posts the file to `port`'s /api/send as a browser does, without ever
// holding it whole.
httplib::Result postFile(int port, const TestFile& file, const Upload& up);

// A "fileStream" offer as a raw peer sends it.
NetworkPacket streamOffer(const std::string& name, std::uint64_t size, const std::string& uuid,
                          const std::string& requestID, const std::string& device = "Mallory");

// One chunk of a streamed file: its length, then its bytes.
std::string chunkBytes(const std::string& body);

class StreamTransfer : public test::TwoEngines {
protected:
    void tuneBoth(EngineOptions& options) override;

    // Accepts the next request announced on B's event stream.
    void acceptNext(std::size_t nth = 0);

    int cancel(Engine& on, const std::string& id) { return postRequestId(on, "/api/cancel", id); }

    // Accepts request `nth` on B if it is announced before `done` holds or
    // `limit` passes; true when it was.
    bool acceptIfRequested(std::size_t nth, const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Every stored copy of `name` in B's folder holds exactly `file`, and
    // there is at least one.
    void expectOnlyWholeCopies(const std::string& stem, const TestFile& file);
};

}  // namespace quorva::stream_test
