// How a send ended, as a value: the senders and the upload say what
// happened, and only the route turns it into the page's answer, through
// one table (sendOutcomeTable) of status code and German text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_answer.h"

namespace quorva {

enum class SendOutcome {
    delivered,
    // The exchange with the receiver.
    unreachable,          // detail: the address
    noAnswer,             // the connection ended or its deadline passed
    declined,             // details: the receiver's name, its status
    // The receiver did not answer as the device the send names; detail: its name.
    otherDevice,
    keyMismatch,
    keyConflict,
    ownKeyMissing,  // the receiver is met in TLS only, and this device's key is unreadable
    cancelledHere,
    cancelledThere,
    refused,              // detail: the receiver's reason
    onlyOnePacket,        // the receiver never acknowledged a streamed offer
    replyTooLarge,
    replyUnreadable,
    brokeInHeader,        // a classic frame's length did not go out
    brokeInData,          // a classic frame broke off
    brokeWhileStreaming,  // a streamed file broke off
    streamLargerThanAnnounced,
    streamSmallerThanAnnounced,
    // The upload itself.
    uploadBroken,         // detail: what the body reader found
    noFile,
    noTarget,
    snippetTooLong,
    tooLargeForOnePacket,
    uploadLargerThanAnnounced,
    unencodable,
    fileUnreadable,
    spillFailed,
};

struct SendResult {
    SendOutcome outcome = SendOutcome::delivered;
    std::vector<std::string> details;  // fill the text's "{}" in order

    SendResult() = default;
    SendResult(SendOutcome o, std::vector<std::string> d = {}) : outcome(o), details(std::move(d)) {}  // NOLINT
    bool delivered() const { return outcome == SendOutcome::delivered; }
};

struct SendOutcomeRow {
    SendOutcome outcome;
    int status;
    std::string_view text;  // "{}" stands for the next detail
    bool lineBreak;         // the upload's own errors end with a line break
    std::string_view reason = {};  // a stable code beside the text, for the page
};

std::span<const SendOutcomeRow> sendOutcomeTable();

// The German text of `result`, and the stable code beside it ("" for most).
std::string sendOutcomeText(const SendResult& result);
std::string_view refusalCode(SendOutcome outcome);

// The page's answer for `result` ({"status":"success"} when delivered).
HttpAnswer answerFor(const SendResult& result);

// The receiver's refusal; an empty reason reads as an unknown error.
SendResult refusedBecause(const std::string& reason);

}  // namespace quorva
