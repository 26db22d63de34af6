#include <gtest/gtest.h>

#include "peer/running_transfers.h"

namespace quorva {
namespace {

using Result = RunningTransfers::CancelResult;

// Whatever the order, exactly one of cancel and finish wins, and cancel
// says which: a cancel refused once the transfer finishes never runs its
// callback, a finish after a cancel is refused.
TEST(RunningTransfers, CancelOrFinishIsDecidedOnce) {
    struct Case {
        const char* name;
        bool finishFirst;
        Result cancelled;
        bool finished;
        int callbacks;
    } cases[] = {
        {"cancel first", false, Result::cancelled, false, 1},
        {"finish first", true, Result::finishing, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningTransfers running;
        auto transfer = std::make_shared<RunningTransfer>();
        transfer->requestID = "r1";
        int callbacks = 0;
        running.add(transfer, [&] { ++callbacks; });
        bool finished = false;
        if (c.finishFirst) finished = running.finish(*transfer);
        EXPECT_EQ(running.cancel("r1"), c.cancelled);
        if (!c.finishFirst) finished = running.finish(*transfer);
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(transfer->cancelled.load(), !c.finished);
        EXPECT_EQ(callbacks, c.callbacks);
        running.remove(transfer);
        EXPECT_EQ(running.cancel("r1"), Result::notFound);
    }
}

}  // namespace
}  // namespace quorva
