/*
 * Supplies the streamed-file tests with data, uploads and receiver actions. File contents are
 * computed from their offset, so uploads of hundreds of MiB need little memory and a stored copy
 * can be checked by comparing digests. An upload is a multipart form built in two halves, with the
 * file's bytes generated between them and hooks called along the way. The fixture's helpers read
 * B's event stream to find a request, then accept it through B's own API.
 */
#include "integration/stream_transfer_fixture.h"

#include <fstream>

#include "peer/file_stream.h"
#include "platform/hash.h"

namespace quorva::stream_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The start value is fixed, so every `TestFile` of one size has the same bytes in every run. The
// top byte of each step is used because the low bits of such a generator repeat quickly.
TestFile::TestFile(std::size_t size) : size_(size), block_(MiB) {
    std::uint32_t x = 12345;
    for (auto& b : block_) b = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
}

void TestFile::bytes(std::size_t offset, std::size_t n, char* out) const {
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t at = offset + i;
        // Each MiB is the block XORed with its own index: byte 3 MiB + 5 is block_[5] ^ 3. A piece
        // stored in the wrong MiB therefore changes the digest. The index is cut to one byte, so
        // the pattern repeats after 256 MiB. The range is not checked against `size_`.
        out[i] = static_cast<char>(block_[at % MiB] ^ static_cast<char>(at / MiB));
    }
}

std::string TestFile::digest() const {
    platform::Sha256 hash;
    std::vector<char> piece(MiB);
    for (std::size_t at = 0; at < size_; at += MiB) {
        std::size_t n = std::min(MiB, size_ - at);
        bytes(at, n, piece.data());
        hash.update(piece.data(), n);
    }
    return hash.finishHex();
}

std::string digestOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    platform::Sha256 hash;
    std::vector<char> piece(MiB);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and fails the stream, yet `gcount` still tells how
        // many bytes it brought. A file that cannot be opened gives the digest of no bytes.
        hash.update(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.finishHex();
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

bool hasPartialFile(const fs::path& dir) {
    for (const auto& name : filesIn(dir))
        if (name.rfind(".quorva-partial-", 0) == 0) return true;
    return false;
}

Form formAround(const Upload& up) {
    auto part = [&](const std::string& name, const std::string& value) {
        // Every part ends its own line, so the next boundary starts on a fresh one.
        return "--" + formBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
               "\r\n";
    };
    std::string fields = part("endpoint", up.endpoint) + part("targetName", "Bea");
    if (!up.requestID.empty()) fields += part("requestID", up.requestID);
    std::string fileHead = "--" + formBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           up.fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string closing = "--" + formBoundary + "--\r\n";
    // The file's bytes do not end with a line break, so every tail begins with one before its
    // boundary. `Fields::last` moves the fields from head to tail; `Fields::aroundFile` keeps them
    // in front and adds a "type" part behind.
    Form form{up.fields == Fields::last ? fileHead : fields + fileHead, "\r\n" + closing};
    if (up.fields == Fields::last) form.tail = "\r\n" + fields + closing;
    if (up.fields == Fields::aroundFile) form.tail = "\r\n" + part("type", "file") + closing;
    return form;
}

// Posts the file to `port`'s /api/send as a browser does, without ever
// holding it whole.
httplib::Result postFile(int port, const TestFile& file, const Upload& up) {
    auto [head, tail] = formAround(up);
    std::size_t total = head.size() + file.size() + tail.size();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    std::vector<char> piece(256 << 10);
    return c.Post(
        "/api/send", total,
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The client calls this until `total` bytes are written, with the offset in the whole
            // body. With a head of 500 and a file of 1000 bytes, offset 500 is file byte 0, and
            // offset 1500 calls `afterBytes` and then sends the tail.
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            std::size_t at = offset - head.size();
            if (at == file.size()) up.afterBytes();
            if (at >= file.size()) return sink.write(tail.data() + (at - file.size()), tail.size() - (at - file.size()));
            // Returning false makes the client give up the request, which cuts the upload at this
            // offset.
            if (!up.beforeBytes(at)) return false;
            std::size_t n = std::min(piece.size(), file.size() - at);
            file.bytes(at, n, piece.data());
            return sink.write(piece.data(), n);
        },
        "multipart/form-data; boundary=" + formBoundary);
}

NetworkPacket streamOffer(const std::string& name, std::uint64_t size, const std::string& uuid,
                          const std::string& requestID, const std::string& device) {
    NetworkPacket offer;
    offer.Type = streamPacketType;
    offer.DeviceName = device;
    offer.TextContent = encodeOffer({name, size});
    offer.Status = streamStatus::offer;
    offer.RequestID = requestID;
    offer.SenderUUID = uuid;
    return offer;
}

std::string chunkBytes(const std::string& body) { return test::frameBytes(body); }

void StreamTransfer::tuneBoth(EngineOptions& options) {
    // These tests send many files in a row from one address; the rate
    // for announcing packets has tests of its own.
    options.approvalLimits.announcementBurst = 1e6;
}

void StreamTransfer::acceptNext(std::size_t nth) {
    std::string event = test::awaitEvent(*eventsB, "file_request", nth, 20s);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(event.empty());
    decide(event, "/api/accept");
}

bool StreamTransfer::acceptIfRequested(std::size_t nth, const std::function<bool()>& done,
                                       std::chrono::milliseconds limit) {
    bool seen = false;
    test::waitFor([&] {
        eventsB->readFor(20ms);
        seen = test::eventData(eventsB->received(), "file_request", nth).has_value();
        return seen || done();
    }, limit);
    // The event is already among those received, so this finds it again without waiting. `seen`
    // decides even when `done` held in the same poll.
    if (seen) acceptNext(nth);
    return seen;
}

void StreamTransfer::expectOnlyWholeCopies(const std::string& stem, const TestFile& file) {
    int copies = 0;
    for (const auto& name : filesIn(b->downloadsDir())) {
        if (name.rfind(stem, 0) != 0) continue;
        ++copies;
        auto path = b->downloadsDir() / name;
        EXPECT_EQ(fs::file_size(path), file.size()) << name;
        EXPECT_EQ(digestOf(path), file.digest()) << name;
    }
    // The loop alone would pass on a folder without any matching file.
    EXPECT_GE(copies, 1);
}

}  // namespace quorva::stream_test
