/*
 * Checks how a NetworkPacket becomes JSON text and is read back, and how that text travels in a
 * frame behind a four-byte length. encodeFrame makes such a frame from a packet and the whole
 * file, with the file's bytes as base64 in fileData. FrameBuilder makes it piece by piece: begin
 * with the announced size, append the bytes, then finish. The builder tests take encodeFrame's
 * result as the truth and compare byte for byte. decodePacket can read from a caller's buffer,
 * which then needs spare room behind the text and has to outlive the packet's views into it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "peer/base64.h"
#include "peer/packet_codec.h"

namespace quorva {
namespace {

NetworkPacket fullPacket() {
    NetworkPacket p;
    p.Type = "file";
    p.DeviceName = "Anna Gateway";
    p.TextContent = "a<b>&c.txt";
    p.FileExtension = "txt";
    p.FileData = "aGk=";
    p.AppName = "";
    p.RunInTerminal = false;
    p.OcrText = "ocr";
    p.Status = "pending";
    p.RequestID = "r1";
    p.TargetDeviceName = "Ben";
    p.RouteVia = "";
    p.SenderUUID = "u1";
    return p;
}

TEST(PacketCodec, EncodesInRecordOrderAndLeavesAbsentFieldsOut) {
    EXPECT_EQ(encodePacket(fullPacket()),
              R"({"type":"file","deviceName":"Anna Gateway","textContent":"a\u003cb\u003e\u0026c.txt",)"
              R"("fileExtension":"txt","fileData":"aGk=","appName":"","runInTerminal":false,"ocrText":"ocr",)"
              R"("status":"pending","requestID":"r1","targetDeviceName":"Ben","routeVia":"","senderUUID":"u1"})");
    // type, deviceName, status and requestID are written even when empty; the optional fields
    // vanish when they are not set.
    NetworkPacket minimal;
    EXPECT_EQ(encodePacket(minimal), R"({"type":"","deviceName":"","status":"","requestID":""})");
}

TEST(PacketCodec, RoundTripsAbsentEmptyAndSetFields) {
    NetworkPacket empty;
    // A text that is set but empty must come back as set, and so differ from the default packet in
    // the same list.
    empty.TextContent = "";
    for (const auto& p : {fullPacket(), NetworkPacket{}, empty}) {
        auto decoded = decodePacket(encodePacket(p));
        ASSERT_TRUE(decoded.ok()) << decoded.message();
        EXPECT_EQ(decoded.value(), p);
    }
}

// The 300 bytes become 400 base64 characters between 43 characters of JSON before and 29 after, so
// the body has 472 bytes and the length reads 00 00 01 D8. A length above 255 fills two bytes, so
// a wrong byte order would show.
TEST(PacketCodec, FrameCarriesBigEndianLengthAndFileBytes) {
    NetworkPacket p;
    p.Type = "file";
    std::string bytes(300, 'x');
    auto frame = encodeFrame(p, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(frame);
    // The length counts the body alone, without its own four bytes.
    std::string body(frame->chars() + 4, frame->size() - 4);
    std::uint32_t length = std::uint32_t(frame->data()[0]) << 24 | std::uint32_t(frame->data()[1]) << 16 |
                           std::uint32_t(frame->data()[2]) << 8 | frame->data()[3];
    EXPECT_EQ(length, body.size());
    auto decoded = decodePacket(body);
    ASSERT_TRUE(decoded.ok()) << body;
    EXPECT_EQ(decoded->FileData, base64Encode(bytes));
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // body begins with that text.
    EXPECT_EQ(body.rfind(R"({"type":"file","deviceName":"","fileData":")", 0), 0u);
    EXPECT_EQ(body.substr(body.size() - 29), R"(","status":"","requestID":""})");
}

// Keys match in any case while values keep theirs, and the later of two equal keys wins. A null
// clears an optional field but leaves a plain one such as type as it was. Unknown members are
// skipped, yet they must be valid JSON: a stray "tru" or "01" makes the whole packet unreadable. A
// wrong type or text after the closing brace does so too.
TEST(PacketCodec, DecoderRules) {
    struct Case {
        std::string body;
        bool readable;
        std::function<void(const NetworkPacket&)> check;
    } cases[] = {
        {R"({"type":"file"})", true, [](auto& p) { EXPECT_EQ(p.Status, ""); EXPECT_EQ(p.RequestID, ""); }},
        {" \r\n\t{\"type\":\"file\"} \n", true, [](auto& p) { EXPECT_EQ(p.Type, "file"); }},
        {R"({"Type":"file","REQUESTID":"x"})", true, [](auto& p) { EXPECT_EQ(p.Type, "file"); EXPECT_EQ(p.RequestID, "x"); }},
        {R"({"type":"File"})", true, [](auto& p) { EXPECT_EQ(p.Type, "File"); }},
        {R"({"type":"a","type":"b"})", true, [](auto& p) { EXPECT_EQ(p.Type, "b"); }},
        {R"({"type":"a","TYPE":"b"})", true, [](auto& p) { EXPECT_EQ(p.Type, "b"); }},
        {R"({"textContent":""})", true, [](auto& p) { EXPECT_EQ(p.TextContent, std::string()); }},
        {R"({})", true, [](auto& p) { EXPECT_FALSE(p.TextContent); EXPECT_FALSE(p.FileData); }},
        {R"({"textContent":null,"fileData":null,"runInTerminal":null})", true,
         [](auto& p) { EXPECT_FALSE(p.TextContent); EXPECT_FALSE(p.FileData); EXPECT_FALSE(p.RunInTerminal); }},
        {R"({"textContent":"a","textContent":null})", true, [](auto& p) { EXPECT_FALSE(p.TextContent); }},
        {R"({"type":"x","type":null})", true, [](auto& p) { EXPECT_EQ(p.Type, "x"); }},
        {R"({"runInTerminal":true})", true, [](auto& p) { EXPECT_EQ(p.RunInTerminal, true); }},
        {R"({"unknown":{"deep":[1,2.5e3,-0,"s",true,null]},"type":"t"})", true, [](auto& p) { EXPECT_EQ(p.Type, "t"); }},
        {R"({"fileData":"aGk\u003d","textContent":"\u00fc\ud83d\ude00"})", true,
         [](auto& p) { EXPECT_EQ(p.FileData, "aGk="); EXPECT_EQ(p.TextContent, "\xc3\xbc\xf0\x9f\x98\x80"); }},
        {R"({"fileData":"aG\/k"})", true, [](auto& p) { EXPECT_EQ(p.FileData, "aG/k"); }},
        {"", false, nullptr},
        {"   ", false, nullptr},
        {"[]", false, nullptr},
        {"\"file\"", false, nullptr},
        {R"({"type":1})", false, nullptr},
        {R"({"type":"file","runInTerminal":"yes"})", false, nullptr},
        {R"({"textContent":{}})", false, nullptr},
        {R"({"fileData":5})", false, nullptr},
        {R"({"type":"a"} x)", false, nullptr},
        {R"({"type":"a"}{})", false, nullptr},
        {R"({"type":"a")", false, nullptr},
        {R"({"type":"a",})", false, nullptr},
        {R"({"x":tru,"type":"a"})", false, nullptr},
        {R"({"x":01})", false, nullptr},
        {R"({"x":"bad \q escape"})", false, nullptr},
        {"{\"fileData\":\"ab\ncd\"}", false, nullptr},  // raw line break inside a string
        {"{\"type\":\"\xff\"}", false, nullptr},        // not UTF-8
    };
    for (const auto& c : cases) {
        auto decoded = decodePacket(c.body);
        EXPECT_EQ(decoded.ok(), c.readable) << c.body;
        // The check runs only on a decoded packet, as a refused one has no value to look at; the
        // refused cases carry no check.
        if (c.readable && c.check && decoded.ok()) c.check(decoded.value());
    }
}

TEST(PacketCodec, LargeFileDataIsReadWithoutCopy) {
    std::string data(3'000'000, 'A');
    std::string body = R"({"type":"file","fileData":")" + data + R"("})";
    // The padding is added before decoding, because growing the string may move it and leave the
    // packet's view dangling. The size passed on leaves the padding out, so it is not read as part
    // of the JSON.
    body.resize(body.size() + decoderPadding());
    auto decoded = decodePacket(body.data(), body.size() - decoderPadding());
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    auto& packet = decoded.value();
    EXPECT_EQ(packet.fileData().size(), data.size());
    // The text {"type":"file", takes 15 characters and "fileData":" another 12, so the data begins
    // at 27. Equal pointers show that the 3 million characters were not copied.
    EXPECT_EQ(packet.fileData().data(), body.data() + 27);  // points into the body
}

// The one-packet path encodes the upload into the frame while it arrives.
TEST(FrameBuilder, GivesTheSameFrameAsEncodingTheWholeFile) {
    NetworkPacket p;
    p.Type = "file";
    p.DeviceName = "Anna Gateway";
    p.TextContent = "a.bin";
    p.RequestID = "req-1";
    // Sizes 0 to 4 go through each remainder of base64's groups of three, with no, one or two
    // padding characters at the end. Size 0 goes from begin to finish without an append.
    for (std::size_t size : {0, 1, 2, 3, 4, 100, 1000}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        auto whole = encodeFrame(p, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), size));
        // Steps 1, 2 and 7 end inside a group of three bytes, so the builder has to carry the rest
        // over to the next append.
        for (std::size_t step : {1, 2, 3, 7}) {
            FrameBuilder builder;
            ASSERT_TRUE(builder.begin(p, size));
            for (std::size_t at = 0; at < size; at += step)
                ASSERT_TRUE(builder.append(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                           std::min(step, size - at)));
            auto built = builder.finish();
            ASSERT_TRUE(built && whole);
            EXPECT_EQ(std::string_view(built->chars(), built->size()), std::string_view(whole->chars(), whole->size()))
                << size << "/" << step;
        }
    }
    FrameBuilder builder;
    ASSERT_TRUE(builder.begin(p, 2));
    // Two bytes were announced, so a third is refused instead of running past the length fixed in
    // begin.
    EXPECT_FALSE(builder.append(reinterpret_cast<const std::uint8_t*>("abc"), 3));
    EXPECT_TRUE(fitsOnePacket(p, 39'321'000));
    // 39,321,600 bytes become 52,428,800 base64 characters, exactly 50 MiB before the other fields
    // are added. The 600 bytes fewer above make 52,428,000, which leaves room for them.
    EXPECT_FALSE(fitsOnePacket(p, 39'321'600));
}

// A frame built in a kept buffer that still holds an earlier frame's bytes,
// shorter and longer than before, is the frame encoded from scratch; a packet
// read into the kept buffer decodes as it was sent.
TEST(FrameBuilder, ReusesTheLastFrameOnlyAsRoom) {
    NetworkPacket p;
    p.Type = "file";
    p.DeviceName = "Anna Gateway";
    p.TextContent = "a.bin";
    p.RequestID = "req-1";
    platform::BufferShelf shelf;
    platform::LargeBuffer old(8 << 20);
    // Backslashes are not base64 and would start an escape in JSON, so a byte left over from the
    // old content shows up in the comparison.
    std::memset(old.data(), '\\', old.size());
    shelf.put(std::move(old));
    // The sizes fall, rise and fall again, so a frame follows both longer and shorter ones. The
    // largest needs 6.8 million base64 characters and fits into the 8 MiB buffer.
    for (std::size_t size : {5'000'000u, 1'000'001u, 5'100'000u, 3'000'002u}) {
        std::string bytes(size, '\0');
        // Adding the size gives each round a different pattern, so bytes left from the round
        // before cannot pass for the right ones.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + size);
        auto whole = encodeFrame(p, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), size));
        FrameBuilder builder;
        ASSERT_TRUE(builder.begin(p, size, &shelf));
        ASSERT_TRUE(builder.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), size));
        auto built = builder.finish();
        ASSERT_TRUE(built && whole);
        ASSERT_EQ(std::string_view(built->chars(), built->size()), std::string_view(whole->chars(), whole->size()))
            << size;
        // The frame goes back only after the comparison, since the move gives its memory away; the
        // next begin may then build in it.
        shelf.put(std::move(*built));
    }
    EXPECT_EQ(shelf.take(4 << 20).capacity(), std::size_t{8 << 20});  // the larger one stayed
    EXPECT_EQ(shelf.take(4 << 20).capacity(), std::size_t{0});        // and was given once
}

}  // namespace
}  // namespace quorva
