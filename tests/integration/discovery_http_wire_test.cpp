// The discovery server's own HTTP layer: what it makes of the bytes of a
// request (whole, not yet whole, refused), and how a real server answers
// pipelined requests and refused ones on a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "discovery_server.h"
#include "http_wire.h"
#include "support/test_support.h"

namespace quorva {
namespace {

using State = WireParse::State;

// One row of the table below. `name` is printed when a check fails, so it should tell the rows
// apart.
struct ParseCase {
    const char* name;
    std::string bytes;
    State state;
    // Compared only when `state` is refused; the 0 in the other rows is a filler that no check
    // reads.
    int status;  // refused: the answer's status
};

// Each row is parsed on its own. Incomplete means that more bytes may still make the request
// whole, refused that no further bytes can help, so each refused row also names the status to
// answer with.
TEST(HttpWire, RequestsAreTakenWholeOrRefusedWithTheirStatus) {
    // About 9,030 bytes and properly ended by an empty line, so it is refused for its size alone.
    // Its counterpart in the table lacks that end and must be refused too, or a sender could make
    // the server buffer without bound.
    const std::string longHead = "GET /peers HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n";
    // Sizes are judged as announced, before the body arrives: the row with length 20000 sends no
    // body at all, and chunk size 5000 is hexadecimal, so 20480 bytes, refused on its size line
    // alone.
    const ParseCase cases[] = {
        {"a list request", "GET /peers?group_id=G HTTP/1.1\r\nHost: x\r\n\r\n", State::complete, 0},
        {"lines ending in LF only", "GET /peers HTTP/1.1\nHost: x\n\n", State::complete, 0},
        {"a body still on its way", "POST /register HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", State::incomplete, 0},
        {"a head still on its way", "GET /peers HTTP/1.1\r\nHost:", State::incomplete, 0},
        {"a head beyond its limit", longHead, State::refused, 431},
        {"a head that never ends", "GET /peers HTTP/1.1\r\nX: " + std::string(9000, 'a'), State::refused, 431},
        {"a body beyond its limit", "POST /register HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", State::refused, 413},
        {"an absurd length", "POST /register HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", State::refused, 413},
        {"a length that is no number", "POST /register HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", State::refused, 400},
        {"two lengths that differ", "POST /r HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::refused, 400},
        {"a chunked body", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", State::complete, 0},
        {"a chunked body on its way", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", State::incomplete, 0},
        {"chunks beyond the limit", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5000\r\n", State::refused, 413},
        {"a chunk size that is no number", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::refused, 400},
        {"a compressed body", "POST /r HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::refused, 501},
        {"no request line", "GARBAGE\r\n\r\n", State::refused, 400},
        {"another protocol", "GET /peers HTTP/2.0\r\n\r\n", State::refused, 400},
        {"a target without a path", "GET peers HTTP/1.1\r\n\r\n", State::refused, 400},
        {"a header without a colon", "GET /peers HTTP/1.1\r\nbroken\r\n\r\n", State::refused, 400},
    };
    for (const auto& c : cases) {
        WireRequest request;
        // A fresh `request` for each row, so nothing parsed from one row can show up in the next.
        auto parsed = parseRequest(c.bytes, WireLimits{}, request);
        EXPECT_EQ(parsed.state, c.state) << c.name;
        if (c.state == State::refused) {
            EXPECT_EQ(parsed.status, c.status) << c.name;
        }
    }
}

// Parses a buffer that holds more than one request. `consumed` is what lets a caller find the
// start of the next one, so it is checked for both ways of framing a body: by length and by
// chunks.
TEST(HttpWire, ARequestKeepsItsPartsAndLeavesTheNextOneInPlace) {
    // The query must be split at `&` before its escapes are decoded. Decoded first, `R%26D+Nord`
    // would become `R&D Nord` and fall apart at the new `&`. `HOST` is in capitals because the
    // lookup further down uses `host`.
    const std::string first =
        "POST /register?group_id=R%26D+Nord&x=%zz&flag HTTP/1.1\r\nHOST: a\r\nContent-Length: 5\r\n\r\nhello";
    const std::string second = "GET /peers HTTP/1.0\r\n\r\n";
    WireRequest request;
    auto parsed = parseRequest(first + second, WireLimits{}, request);
    ASSERT_EQ(parsed.state, State::complete);
    // Exactly the first request: one byte more or less and the next parse would not begin at
    // `GET`.
    EXPECT_EQ(parsed.consumed, first.size());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/register");
    EXPECT_EQ(request.param("group_id"), "R&D Nord");  // one intact value
    EXPECT_EQ(request.param("x"), "%zz");              // a broken escape stays as it is
    EXPECT_TRUE(request.hasParam("flag"));
    EXPECT_EQ(request.header("host"), "a");
    EXPECT_EQ(request.body, "hello");
    EXPECT_TRUE(request.keepAlive);

    WireRequest chunked;
    // Two chunks, 4 bytes `hell` and 1 byte `o`, join to `hello`. The extension `;x=y` after the
    // first size and the trailer line after the last chunk must be read past without reaching the
    // body.
    const std::string inChunks = "POST /register HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "4;x=y\r\nhell\r\n1\r\no\r\n0\r\nTrailer: t\r\n\r\n";
    parsed = parseRequest(inChunks + second, WireLimits{}, chunked);
    ASSERT_EQ(parsed.state, State::complete);
    // The trailer and the empty line after it count as consumed; otherwise `Trailer: t` would be
    // taken for the next request line.
    EXPECT_EQ(parsed.consumed, inChunks.size());
    EXPECT_EQ(chunked.body, "hello");

    WireRequest next;
    ASSERT_EQ(parseRequest(second, WireLimits{}, next).state, State::complete);
    EXPECT_FALSE(next.keepAlive);  // HTTP/1.0 without keep-alive
    WireRequest closing;
    // HTTP/1.1 keeps the connection by default, so only the header can turn `keepAlive` off here.
    // The capital in `Close` checks that its value is compared without regard to case.
    ASSERT_EQ(parseRequest("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", WireLimits{}, closing).state, State::complete);
    EXPECT_FALSE(closing.keepAlive);
}

// Sends `bytes` on a fresh connection, ends its sending side, and reads
// until the server closes it (or 5 s pass). Other exchanges use
// test::rawHttp, which keeps its sending side open.
std::string exchangeThenEndSending(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string answer;
    // If the connection fails, the answer stays empty, and a caller's check that it starts with a
    // status line fails.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The 5 seconds apply to each wait for data, not to the whole exchange: every read
            // starts them anew.
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means the server has closed, a negative value an error; either way the bytes
            // received so far are returned.
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Counts the places where `part` begins in `text`. The search resumes one character after each
// match, so overlapping matches count as well: `aa` is found twice in `aaa`.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One server takes all the exchanges in turn. No registration succeeds in between, so its lists
// stay empty throughout.
TEST(DiscoveryServerServing, PipelinedRequestsAreAnsweredInOrderAndARefusedOneEndsTheConnection) {
    DiscoveryServer::Options options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the requests below
    // ask `server.port()` for the one chosen.
    options.port = 0;
    DiscoveryServer server(options);
    ASSERT_GT(server.start(), 0);
    // Three requests in one write: each is answered, the last one closes.
    auto answers = test::rawHttp(server.port(), "GET /peers?group_id=G HTTP/1.1\r\n\r\n"
                                           "GET /nowhere HTTP/1.1\r\n\r\n"
                                           "GET /api/all_peers HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Position 0, not merely present: the first answer must be the first thing on the connection.
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK"), 0u) << answers;
    const auto notFound = answers.find("HTTP/1.1 404 Not Found");
    // Searched from the end to get the third answer's status line. If only the first 200 had come,
    // this would be 0 and the order check below would fail, as the 404 cannot stand before it.
    const auto last = answers.rfind("HTTP/1.1 200 OK");
    EXPECT_TRUE(notFound != std::string::npos && last != std::string::npos && notFound < last) << answers;
    // Only the last request asks to close, so just one answer may announce it; a second match
    // would mean that an earlier answer gave up the connection too soon.
    EXPECT_EQ(count(answers, "Connection: close"), 1u) << answers;
    // The empty object of `/api/all_peers`, which shows that the third request was answered to its
    // last byte.
    EXPECT_EQ(answers.substr(answers.size() - 3), "{}\n");
    // A registration in chunks is read like any other (here: unreadable JSON).
    auto inChunks = test::rawHttp(server.port(), "POST /register HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                            "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(inChunks.find("HTTP/1.1 400 "), 0u) << inChunks;
    // The message tells this 400 from one for bad framing: the chunks were decoded and their
    // content `{}` reached the registration, which turned it down.
    EXPECT_NE(inChunks.find("Ungültige Registrierung"), std::string::npos) << inChunks;
    // A client that ends its sending side after its request still hears the
    // answer, and the connection ends with it.
    auto halfClosed = exchangeThenEndSending(server.port(), "GET /api/all_peers HTTP/1.1\r\n\r\n");
    // The request has no `Connection: close`, so by its own terms the connection could have stayed
    // open.
    EXPECT_EQ(halfClosed.find("HTTP/1.1 200 OK"), 0u) << halfClosed;

    // Each request with the start of its answer; the space after the status makes the code match
    // in full. The 413 row never sends its body, so the answer has to come from the head alone.
    // The `DELETE` row is used again by its index after the loop, so new rows belong behind it.
    const std::pair<std::string, std::string> refused[] = {
        {"GET /peers HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"POST /register HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
        {"POST /register HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
        {"DELETE /register HTTP/1.1\r\n\r\nGET /peers HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
    };
    // Each row goes out in a separate `rawHttp` call, so a connection ended by one refusal does
    // not affect the next row.
    for (const auto& [request, status] : refused) {
        auto answer = test::rawHttp(server.port(), request);
        EXPECT_EQ(answer.find(status), 0u) << answer;
    }
    // A wrong method is answered, not a reason to end the connection: the
    // list asked for after it comes too.
    EXPECT_EQ(count(test::rawHttp(server.port(), refused[3].first), "HTTP/1.1 "), 2u);
}

}  // namespace
}  // namespace quorva
