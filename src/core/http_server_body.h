// Reading request bodies through the HTTP library, within a route's limit
// and as raw bytes: the library's own way splits multipart bodies by itself
// and knows no per-route limit. Part of the HTTP layer (http_server.cpp).
#pragma once

#include <httplib.h>

#include <cstddef>

#include "core/http_stream.h"

namespace quorva {

// Reads the body as raw bytes, also when it is multipart, and hands every
// piece to `receive` as it arrives; false when reading broke off or the
// receiver said stop.
bool readRawBody(const httplib::Request& req, const httplib::ContentReader& reader, const BodyReceiver& receive);

// How reading a dispatched route's body ended.
enum class BodyRead { complete, tooLarge, broken };

// A chunked body, or one that runs until the connection ends, announces no
// length that could be refused before it is read: it is read as it arrives
// and reading stops as soon as it passes `limit`. A complete body goes where
// the library would put it (the request's body, form values to its params).
BodyRead readLimitedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit);

// A body announced longer than `limit`.
bool announcedTooLarge(const httplib::Request& req, std::size_t limit);

}  // namespace quorva
