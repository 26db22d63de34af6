// Encoding and decoding one packet that carries a 37.5 MiB file: the path
// every file takes through both programs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "peer/base64.h"
#include "peer/packet_codec.h"

namespace {

using namespace quorva;

// This is a multiple of 8, so the fill loop in fileBytes() leaves no tail of zeros, and a multiple
// of 3, so its Base64 text is exactly 52,428,800 characters with no padding.
constexpr std::size_t fileSize = 39'321'600;

const std::vector<std::uint8_t>& fileBytes() {
    // Built on the first call and shared by both benchmarks. The fixed seed gives the same bytes
    // in every run, so results stay comparable.
    static std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(fileSize);
        std::mt19937_64 rng(1);
        for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
            auto v = rng();
            std::memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return bytes;
}

NetworkPacket header() {
    NetworkPacket p;
    p.Type = "file";
    p.DeviceName = "Anna Gateway";
    p.TextContent = "video.mp4";
    p.FileExtension = "mp4";
    p.Status = "pending";
    p.RequestID = "0b6f1c9e-2f51-4a8e-9d57-1f2e3d4c5b6a";
    p.TargetDeviceName = "Ben";
    p.SenderUUID = "3f2a9c4e-51d7-4b08-9e6a-0c7d21f4a8b3";
    return p;
}

// Bytes to frame: Base64 and JSON straight into the frame buffer.
void EncodeFilePacket(benchmark::State& state) {
    // The bytes and the header are prepared before the loop, so only encodeFrame() is timed.
    const auto& bytes = fileBytes();
    auto p = header();
    for (auto _ : state) {
        auto frame = encodeFrame(p, std::span(bytes.data(), bytes.size()));
        benchmark::DoNotOptimize(frame->data());
    }
    // Counts raw file bytes, not the longer Base64 text, so the encode and decode rates can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(EncodeFilePacket)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frame to bytes: JSON decode, then Base64 into a fresh file buffer.
void DecodeFilePacket(benchmark::State& state) {
    const auto& bytes = fileBytes();
    auto frame = encodeFrame(header(), std::span(bytes.data(), bytes.size()));
    // The first 4 bytes of the frame are not part of the body that decodePacket() takes. The body
    // is copied once, before timing, into a buffer with decoderPadding() spare bytes behind it;
    // bodySize leaves those out.
    std::size_t bodySize = frame->size() - 4;
    platform::LargeBuffer body(bodySize + decoderPadding());
    std::memcpy(body.data(), frame->data() + 4, bodySize);
    for (auto _ : state) {
        auto decoded = std::move(decodePacket(body.chars(), bodySize).value());
        auto text = decoded.fileData();
        // Allocated inside the loop on purpose, so the cost of a fresh buffer is part of the
        // result. The size is only an upper bound; the count that base64Decode() returns is what
        // must equal fileSize.
        platform::LargeBuffer file(base64MaxDecodedSize(text.size()));
        std::optional<Base64Error> error;
        std::size_t n = base64Decode(text, file.data(), error);
        if (error || n != fileSize) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(DecodeFilePacket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
