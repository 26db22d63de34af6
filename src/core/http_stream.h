// What a streaming handler sees of a request and where it writes its answer:
// the event stream and file downloads write their body piece by piece, an
// upload reads its body as it arrives. The HTTP layer (http_server.cpp)
// fills these from the library's request and forwards every call to the
// library's response, so handlers never touch the library's types.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/http_answer.h"

namespace quorva {

// Header names compare without regard to case, as HTTP has it.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

// The parts of a request that a streaming handler reads.
struct StreamRequest {
    std::string method;
    std::string path;
    HttpHeaders headers;
    std::multimap<std::string, std::string> params;  // query values, in the order they came

    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    // The first value of a header, or "" when absent.
    std::string header(const std::string& name) const;
    bool hasParam(const std::string& name) const { return params.find(name) != params.end(); }
    // The first value of a query parameter, or "" when absent.
    std::string param(const std::string& name) const;
};

// An upload reads its body as raw bytes, piece by piece as they arrive, also
// when it is multipart (the handler parses it itself); false from the
// receiver stops reading, and the reader then returns false.
using BodyReceiver = std::function<bool(const char*, std::size_t)>;
using BodyReader = std::function<bool(const BodyReceiver&)>;

// Where the pieces of a streamed answer body go.
class BodySink {
public:
    // False when the piece could not be sent (the client has gone).
    virtual bool write(const char* data, std::size_t size) = 0;
    // False once the client has gone, before anything is written.
    virtual bool writable() const = 0;
    // The body is complete; nothing more is written.
    virtual void done() = 0;

protected:
    ~BodySink() = default;
};

// A body of known length: writes (some of) the `length` bytes that start at
// `offset`; it is called again for the rest. False cancels the answer.
using SizedBody = std::function<bool(std::size_t offset, std::size_t length, BodySink&)>;
// A body of unknown length, sent in chunks: one call writes what is ready
// (or nothing) and returns true to be called again, or calls done(). False
// cancels the answer.
using ChunkedBody = std::function<bool(BodySink&)>;
// Runs once a streamed body has ended: `complete` is false when it was cut
// short (cancelled, or the client went away).
using BodyFinished = std::function<void(bool complete)>;

// The answer of a streaming handler: status and headers, then either a
// whole body or one streamed through a BodySink.
class StreamResponse {
public:
    virtual void setStatus(int status) = 0;
    // Adds a header; a name may be given more than once.
    virtual void setHeader(const std::string& name, const std::string& value) = 0;
    virtual void setContent(std::string body, const std::string& contentType) = 0;
    virtual void streamSized(std::size_t length, const std::string& contentType, SizedBody body) = 0;
    virtual void streamChunked(const std::string& contentType, ChunkedBody body, BodyFinished finished) = 0;
    // The handler has answered the request's Range header itself (a file
    // server): the body goes out as given, not cut to the ranges again.
    virtual void keepBodyWhole() = 0;

protected:
    ~StreamResponse() = default;
};

// Plain-text answer with a closing line break, as every error answer has.
void answerText(StreamResponse& res, int status, std::string_view text);
// Writes a whole answer.
void writeAnswer(StreamResponse& res, HttpAnswer answer);

}  // namespace quorva
