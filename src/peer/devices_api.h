// The known devices for the page: the list, and the user's choices
// (verified, forgotten, accepted without asking).
#pragma once

#include <string_view>
#include <vector>

#include "core/http_answer.h"
#include "core/http_server.h"

namespace quorva {

class DeviceTrust;

HttpAnswer handleDeviceList(const DeviceTrust& trust);
// Bodies: {"uuid": "..."}; for auto-accept also {"enabled": true|false}.
HttpAnswer handleDeviceVerify(DeviceTrust& trust, std::string_view body);
HttpAnswer handleDeviceForget(DeviceTrust& trust, std::string_view body);
HttpAnswer handleDeviceAutoAccept(DeviceTrust& trust, std::string_view body);
// {"uuid", "fingerprint"}: of a device's two keys, the one to keep.
HttpAnswer handleDeviceKeepKey(DeviceTrust& trust, std::string_view body);

std::vector<Route> devicesRoutes(DeviceTrust& trust);

}  // namespace quorva
