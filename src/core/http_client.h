// Outgoing HTTP: the platform's client, and the URL pieces built for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace quorva {

using platform::HttpClientRequest;
using platform::HttpClientResponse;
using platform::httpRequest;

// Percent-encodes a value for a URL query ("R&D" stays one value).
std::string queryEscape(std::string_view value);

}  // namespace quorva
