// Two engines on loopback, Anna (a) and Bea (b), each with a home of its
// own, and B's event stream open: the fixture of the tests that send from
// one engine to the other and decide on B.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "support/test_support.h"

namespace quorva::test {

// The request id in the data of an event that announces a request
// ("requestID":"..."). When there is none, the test fails (not fatally) at
// the caller's line and the id is empty.
std::string requestIdOf(const std::string& event, std::source_location at = std::source_location::current());

class TwoEngines : public ::testing::Test {
protected:
    // Starts A and B, opens B's event stream and waits until B has it.
    void SetUp() override;

    // Ends the engines before anything of a derived fixture goes that
    // their options may point at (a discovery server, a free-space value).
    void TearDown() override;

    // Adjusts the options of both engines before they start.
    virtual void tuneBoth(EngineOptions&) {}

    // Decides the request announced in `event` on B through B's own API
    // (`path`: /api/accept or /api/decline); the answer must be 200.
    void decide(const std::string& event, const std::string& path,
                std::source_location at = std::source_location::current());

    // Posts {"requestID": id} to `path` on `on`'s own API; the HTTP status.
    static int postRequestId(Engine& on, const std::string& path, const std::string& id);

    // Set before SetUp (in a constructor) to adjust B's options only.
    std::function<void(EngineOptions&)> tuneB;
    TempDir homeA, homeB;
    std::unique_ptr<Engine> a, b;
    std::unique_ptr<EventStreamReader> eventsB;
    // B's peer listener, "127.0.0.1:<port>".
    std::string endpointB;

private:
    std::unique_ptr<Engine> startEngine(TempDir& home, const std::string& name,
                                        const std::function<void(EngineOptions&)>& tune);
};

}  // namespace quorva::test
