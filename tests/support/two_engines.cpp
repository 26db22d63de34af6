/*
 * Starts and ends the two engines around each test and answers requests on B over HTTP, as a
 * user's page would. A test takes an event's data from B's stream and passes it to decide(), which
 * extracts the id and posts it back to B.
 */
#include "support/two_engines.h"

#include <httplib.h>

namespace quorva::test {

std::string requestIdOf(const std::string& event, std::source_location at) {
    static const std::string key = "\"requestID\":\"";
    auto start = event.find(key);
    // A missing key makes `end` npos as well, so one check covers both a missing key and an
    // unclosed value.
    auto end = start == std::string::npos ? start : event.find('"', start + key.size());
    if (end == std::string::npos) {
        ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "no request id in: " << event;
        return "";
    }
    start += key.size();
    return event.substr(start, end - start);
}

void TwoEngines::SetUp() {
    a = startEngine(homeA, "Anna", {});
    b = startEngine(homeB, "Bea", tuneB);
    eventsB = std::make_unique<EventStreamReader>(b->httpPort());
    // An event broadcast before B's broker counts the reader would not reach it.
    ASSERT_TRUE(waitFor([&] { return b->broker().clientCount() == 1; }));
    endpointB = "127.0.0.1:" + std::to_string(b->peerListener().port());
}

void TwoEngines::TearDown() {
    eventsB.reset();
    b.reset();
    a.reset();
}

std::unique_ptr<Engine> TwoEngines::startEngine(TempDir& home, const std::string& name,
                                                const std::function<void(EngineOptions&)>& tune) {
    auto options = testEngineOptions(home.path());
    options.defaults.PeerName = name;
    // The shared changes come first, so those for one engine can override them.
    tuneBoth(options);
    if (tune) tune(options);
    auto engine = std::make_unique<Engine>(options);
    EXPECT_FALSE(engine->start());
    return engine;
}

void TwoEngines::decide(const std::string& event, const std::string& path, std::source_location at) {
    auto id = requestIdOf(event, at);
    // requestIdOf has already failed the test.
    if (id.empty()) return;
    int status = postRequestId(*b, path, id);
    if (status != 200)
        ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << path << " answered " << status;
}

int TwoEngines::postRequestId(Engine& on, const std::string& path, const std::string& id) {
    httplib::Client c("127.0.0.1", on.httpPort());
    return checked(c.Post(path, R"({"requestID":")" + id + R"("})", "application/json")).status;
}

}  // namespace quorva::test
