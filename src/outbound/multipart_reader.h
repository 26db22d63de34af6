// A multipart/form-data body read as it arrives: fields are collected, the
// bytes of a file part go to the sink piece by piece, never held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorva {

class MultipartSink {
public:
    virtual ~MultipartSink() = default;
    // Each returns false to stop reading.
    virtual bool field(const std::string& name, std::string value) = 0;
    virtual bool fileBegin(const std::string& name, const std::string& fileName) = 0;
    virtual bool fileData(const char* data, std::size_t size) = 0;
    virtual bool fileEnd() = 0;
};

// What a form may hold besides its files: every field is kept until the
// form is read, so their number and size are bounded. The largest field a
// sender has a use for is a text of up to 1 MiB.
struct FieldLimits {
    std::size_t count = 32;
    std::size_t size = (1 << 20) + (4 << 10);
};

// Why a body was refused, as the end of the sender's error text.
enum class MultipartError { none, malformed, tooManyFields, fieldTooLarge };
std::string_view describe(MultipartError error);

// The boundary named in a Content-Type header, if it names one.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
public:
    MultipartReader(const std::string& boundary, MultipartSink& sink, FieldLimits limits = {});
    // False when the body is malformed, passes the field limits, or the
    // sink stopped.
    bool feed(const char* data, std::size_t size);
    // Why feed() returned false (none: the sink stopped).
    MultipartError error() const { return error_; }
    // The closing boundary was seen.
    bool done() const { return state_ == State::done; }
    // Bytes fed so far.
    std::size_t consumed() const { return consumed_; }
    // Where the current part's content begins in the body (valid from
    // fileBegin on).
    std::size_t partDataOffset() const { return partStart_; }
    // Bytes the body has after a file's last byte when that file is the
    // last part.
    std::size_t closingLength() const { return delimiter_.size() + 4; }

private:
    enum class State { preamble, afterDelimiter, headers, field, file, done, failed };
    bool step(std::string_view& in);
    bool body(std::string_view& in);
    bool headers(std::string_view& in);
    bool emit(const char* data, std::size_t size);
    bool partEnd();

    bool refuse(MultipartError error);

    std::string delimiter_;  // "\r\n--" + boundary
    MultipartSink& sink_;
    FieldLimits limits_;
    MultipartError error_ = MultipartError::none;
    std::size_t fields_ = 0;
    State state_ = State::preamble;
    std::string carry_;  // bytes kept back: a possible start of the delimiter, or unfinished headers
    std::string name_, fileName_, value_;
    std::size_t consumed_ = 0;
    std::size_t partStart_ = 0;
};

}  // namespace quorva
