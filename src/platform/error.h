// Errors as values: a failure carries a message fit for the log. Kept at the
// bottom layer so every folder uses the same shape.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorva {

struct Error {
    std::string message;
};

// Success, or the error that prevented it. Must be looked at: a failure is
// handled, logged or passed on, never dropped.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT: an Error converts to a failed Status

    bool ok() const { return !error_; }
    const std::string& message() const { return error_->message; }

private:
    std::optional<Error> error_;
};

}  // namespace quorva
