// The upload's multipart reader: fields, one file's bytes and the closing
// boundary, however the body is cut into pieces.
#include <gtest/gtest.h>

#include "outbound/multipart_reader.h"

namespace quorva {
namespace {

// Records what the reader reports, in call order, so that a whole run can be compared as one
// string. Every callback returns true, so a feed that fails does so on the reader's own account
// and not because the sink stopped it.
struct Collected : MultipartSink {
    std::string events;
    std::string file;
    bool field(const std::string& name, std::string value) override {
        events += "field " + name + "=" + value + ";";
        return true;
    }
    bool fileBegin(const std::string& name, const std::string& fileName) override {
        events += "file " + name + " " + fileName + ";";
        return true;
    }
    // The bytes go to their own string and leave no event: how often this is called may depend on
    // how the body was cut, and the events have to be equal for each step size.
    bool fileData(const char* data, std::size_t size) override {
        file.append(data, size);
        return true;
    }
    bool fileEnd() override {
        events += "end;";
        return true;
    }
};

const std::string boundary = "XyZ";

// The line break after the content belongs to the next delimiter and not to the content. It also
// lets parts be joined end to end, with "--XyZ--" closing the body.
std::string part(const std::string& disposition, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}

// The file content ends in a carriage return, so the body holds "\r\r\n--XyZ" there: the reader
// must give out the first "\r" as data and still recognise the delimiter that starts at the
// second.
TEST(MultipartReader, ReadsFieldsAndFileInAnyPieces) {
    // File content that looks like the delimiter's beginning several times.
    std::string content = "a\r\n--XyQ\r\n-\r\n--X\rb\r";
    struct Case {
        std::string body;
        std::string events;
    } cases[] = {
        {part("name=\"endpoint\"", "127.0.0.1:1") + part("name=\"file\"; filename=\"C:\\\\x\\\\a \\\"b\\\".txt\"", content) +
             "--" + boundary + "--\r\n",
         "field endpoint=127.0.0.1:1;file file C:\\x\\a \"b\".txt;end;"},
        {"preamble\r\n" + part("name=\"file\"; filename=\"f.bin\"", content) + part("name=\"targetName\"", "Bea") +
             "--" + boundary + "--\r\nepilogue",
         "file file f.bin;end;field targetName=Bea;"},
    };
    for (const auto& c : cases) {
        // Step 1 cuts inside each delimiter, header and escape, so the reader has to keep its
        // state between calls; the last step hands over the body in one call.
        for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(5), c.body.size()}) {
            Collected sink;
            MultipartReader reader(boundary, sink);
            for (std::size_t at = 0; at < c.body.size(); at += step)
                ASSERT_TRUE(reader.feed(c.body.data() + at, std::min(step, c.body.size() - at)));
            EXPECT_TRUE(reader.done()) << step;
            EXPECT_EQ(sink.events, c.events) << step;
            EXPECT_EQ(sink.file, content) << step;
        }
    }
}

// A file that is the last part has a size that can be worked out before its data is read: the
// whole body, less the offset where the data starts, less the closing delimiter.
TEST(MultipartReader, KnowsWhereTheFileStartsAndWhatFollowsTheLastOne) {
    std::string head = part("name=\"endpoint\"", "e");
    std::string fileHead = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
    std::string body = head + fileHead + "12345" + "\r\n--" + boundary + "--\r\n";
    struct Offset : Collected {
        MultipartReader* reader = nullptr;
        std::size_t start = 0;
        bool fileBegin(const std::string& n, const std::string& f) override {
            // The offset is asked for inside the callback, when the headers have been read and no
            // file byte has been reported yet.
            start = reader->partDataOffset();
            return Collected::fileBegin(n, f);
        }
    } sink;
    MultipartReader reader(boundary, sink);
    // Reader and sink need each other, so the pointer is set after both exist. It must be set
    // before feed, because fileBegin follows it.
    sink.reader = &reader;
    ASSERT_TRUE(reader.feed(body.data(), body.size()));
    EXPECT_EQ(sink.start, head.size() + fileHead.size());
    // The heads take 61 and 68 bytes, so the data starts at 129. The closing "\r\n--XyZ--\r\n"
    // takes 11 of the 145 bytes in all, which leaves 145 - 129 - 11 = 5 for "12345".
    EXPECT_EQ(body.size() - sink.start - reader.closingLength(), 5u);
}

// Fields are kept until the form is read, so a form of many or large
// fields is refused as soon as it passes the limits; files do not count.
TEST(MultipartReader, BoundsTheNumberAndSizeOfFields) {
    const FieldLimits limits{.count = 3, .size = 10};
    auto fields = [](int count, std::size_t size) {
        std::string body;
        for (int i = 0; i < count; ++i) body += part("name=\"f" + std::to_string(i) + "\"", std::string(size, 'v'));
        return body;
    };
    // At 100 bytes the file is ten times the field size limit, and two of them beside three fields
    // make five parts, so a file counted as a field would fail the first case.
    std::string file = part("name=\"file\"; filename=\"f.bin\"", std::string(100, 'x'));
    struct Case {
        std::string body;
        bool read;
        MultipartError error;
    } cases[] = {
        {fields(3, 10) + file + file, true, MultipartError::none},
        {fields(4, 1), false, MultipartError::tooManyFields},
        {file + fields(4, 1), false, MultipartError::tooManyFields},
        {fields(1, 11), false, MultipartError::fieldTooLarge},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t(1), std::size_t(7), c.body.size()}) {
            Collected sink;
            MultipartReader reader(boundary, sink, limits);
            std::string body = c.body + "--" + boundary + "--\r\n";
            bool read = true;
            // Feeding ends with the first refusal, so the error checked below is the one that this
            // refusal set.
            for (std::size_t at = 0; read && at < body.size(); at += step)
                read = reader.feed(body.data() + at, std::min(step, body.size() - at));
            EXPECT_EQ(read && reader.done(), c.read) << c.body.substr(0, 60) << " in steps of " << step;
            EXPECT_EQ(reader.error(), c.error) << c.body.substr(0, 60);
        }
    }
    // The default limits take 32 fields, and the largest text a sender sends
    // (1 MiB) as a field.
    for (const auto& body : {fields(32, 1), fields(1, 1 << 20)}) {
        Collected sink;
        MultipartReader reader(boundary, sink);
        std::string whole = body + "--" + boundary + "--\r\n";
        EXPECT_TRUE(reader.feed(whole.data(), whole.size()) && reader.done());
    }
}

TEST(MultipartReader, RefusesMalformedBodies) {
    // The first body has a header block that goes on for 20000 bytes without a blank line; the
    // second has a boundary followed by neither a line break nor the closing "--".
    for (std::string body : {"--XyZ\r\nno end of headers" + std::string(20000, 'h'), std::string("--XyZ??")}) {
        Collected sink;
        MultipartReader reader(boundary, sink);
        EXPECT_FALSE(reader.feed(body.data(), body.size()) && reader.done());
        EXPECT_EQ(reader.error(), MultipartError::malformed);
    }
    EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
}

}  // namespace
}  // namespace quorva
