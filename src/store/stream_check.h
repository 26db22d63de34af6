// "/api/radio/check-stream": does a radio stream's address answer?
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/http_server.h"

namespace quorva {

// HEAD, then a GET that is closed as soon as its status is known; true for
// a final status from 200 to 399.
bool streamIsOnline(const std::string& url, std::chrono::milliseconds limit = std::chrono::milliseconds(2500));

// {"online": true|false} for the address in the "url" parameter.
HttpAnswer handleCheckStream(const std::string& url);

std::vector<Route> streamCheckRoutes();

}  // namespace quorva
