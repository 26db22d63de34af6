// "/api/radio/check-stream": does a radio stream's address answer?
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace quorva {

// HEAD, then a GET that is closed as soon as its status is known; true for
// a final status from 200 to 399.
bool streamIsOnline(const std::string& url, std::chrono::milliseconds limit = std::chrono::milliseconds(2500));

void handleCheckStream(const httplib::Request& req, httplib::Response& res);

}  // namespace quorva
