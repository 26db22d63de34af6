// Reading the small JSON objects that API requests carry. Member names match
// without regard to letter case, a repeated member's later value counts,
// null leaves the target unchanged, and a value of the wrong kind is an
// error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace quorva {

class JsonBody {
public:
    // The body must be exactly one JSON object (white space around it).
    static Result<JsonBody> parse(std::string_view text);

    JsonBody(JsonBody&&) noexcept;
    JsonBody& operator=(JsonBody&&) noexcept;
    ~JsonBody();

    Status readString(std::string_view name, std::string& out) const;
    Status readBool(std::string_view name, bool& out) const;
    // Like readString; `present` tells whether a non-null value was given
    // (a later null makes it absent again).
    Status readOptionalString(std::string_view name, std::string& out, bool& present) const;
    // Like readBool; `present` tells whether a non-null value was given.
    Status readOptionalBool(std::string_view name, bool& out, bool& present) const;
    Status readInt(std::string_view name, std::int64_t& out) const;

private:
    struct State;
    explicit JsonBody(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorva
