// The platform's HTTP client (libcurl on Linux, WinHTTP on Windows) against
// a real HTTP server on loopback: both must behave alike.
#include <gtest/gtest.h>

#include <thread>

#include "platform/http_client.h"
#include "support/test_support.h"

namespace quorva {
namespace {

// Each test gets its own server with the routes below. The client is reached only through
// platform::httpRequest, so the same expectations apply to whichever implementation is built in.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("Hallo " + req.get_header_value("X-Probe") + " " + req.get_param_value("q"), "text/plain");
        });
        server_.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.body, "application/json");
        });
        // At 100000 bytes this exceeds the body limits of 10 and 1000 that the tests set.
        server_.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'x'), "text/plain");
        });
        server_.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // The handler asks for the URL only when a request arrives, after start() has run, so the
        // redirect can name the running server.
        server_.server.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server_.url() + "/text?q=weiter");
        });
        server_.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        // The delay of 1500 ms is well over the 300 ms timeout used by the failure test.
        server_.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("spät", "text/plain");
        });
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a server
        // that did not start.
        ASSERT_NE(server_.start(), 0);
    }

    platform::HttpClientRequest request(const std::string& path) {
        platform::HttpClientRequest r;
        r.url = server_.url() + path;
        return r;
    }

    test::LoopbackServer server_;
};

TEST_F(HttpClientTest, AnswersCarryStatusAndBody) {
    struct Case {
        // A 404 is still an answer: ok() is true and the status tells the rest. In the first row
        // %26 reaches the server as "&" inside the value and does not split the query. The /moved
        // row also shows that X-Probe is sent again to the redirect's target, since "Sonde"
        // appears in the answer.
        std::string method, path, body;
        long status;
        std::string answer;
    } cases[] = {
        {"GET", "/text?q=R%26D", "", 200, "Hallo Sonde R&D"},
        {"POST", "/echo", R"({"a":"ä"})", 201, R"({"a":"ä"})"},
        {"GET", "/missing", "", 404, ""},
        {"GET", "/moved", "", 200, "Hallo Sonde weiter"},  // redirects to http are followed
        {"HEAD", "/text", "", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = request(c.path);
        r.method = c.method;
        r.body = c.body;
        r.headers = {"X-Probe: Sonde", "Content-Type: application/json"};
        auto response = platform::httpRequest(r);
        ASSERT_TRUE(response.ok()) << c.method << " " << c.path << ": " << response.message();
        EXPECT_EQ(response->status, c.status) << c.path;
        EXPECT_EQ(response->body, c.answer) << c.path;
    }
}

TEST_F(HttpClientTest, StatusOnlySkipsTheBody) {
    auto r = request("/big");
    r.statusOnly = true;
    // The limit is far below the size of the body, so a client that read and counted the body
    // would report an error here.
    r.maxBody = 10;
    auto result = platform::httpRequest(r);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.empty());
}

// Five ways to fail: a body over the limit, a redirect to a file URL, a timeout, a port where
// nobody listens and a request for a file URL. Each must give an error, not a response with an odd
// status or a shortened body.
TEST_F(HttpClientTest, FailuresAreErrorsNotAnswers) {
    auto tooLarge = request("/big");
    tooLarge.maxBody = 1000;
    auto toFile = request("/to-file");
    auto slow = request("/slow");
    slow.timeout = std::chrono::milliseconds(300);
    platform::HttpClientRequest closedPort;
    closedPort.url = "http://127.0.0.1:" + std::to_string(test::closedLocalPort()) + "/";
    platform::HttpClientRequest notHttp;
    notHttp.url = "file:///etc/passwd";
    for (const auto* r : {&tooLarge, &toFile, &slow, &closedPort, &notHttp}) {
        auto started = std::chrono::steady_clock::now();
        auto result = platform::httpRequest(*r);
        EXPECT_FALSE(result.ok()) << r->url;
        // An error must also come promptly. The bound is generous, so it catches a client that
        // hangs, not one that is merely slow.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << r->url;
    }
}

}  // namespace
}  // namespace quorva
