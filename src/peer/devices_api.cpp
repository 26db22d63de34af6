/*
 * Turns HTTP requests about known devices into calls on one DeviceTrust, and its results into JSON
 * answers. Each POST body goes through withUuid, which answers 400 itself unless it gets a
 * non-empty UUID; otherwise the handler's lambda reads any further field, calls DeviceTrust and
 * maps the returned Change to a status. The handlers keep no state of their own. devicesRoutes
 * ties them to their paths.
 */
#include "peer/devices_api.h"

#include "core/json_body.h"
#include "peer/device_trust.h"

namespace quorva {
namespace {

// The shared mapping of results. Its 409 text speaks of automatic acceptance, so handlers that get
// notVerified for another reason must answer before calling this.
HttpAnswer answerFor(DeviceTrust::Change change) {
    switch (change) {
        case DeviceTrust::Change::done:
            return successAnswer();
        case DeviceTrust::Change::unknown:
            return jsonError(404, "Gerät nicht bekannt");
        case DeviceTrust::Change::notVerified:
            return jsonError(409, "Nur verifizierte Geräte mit unverändertem Schlüssel können automatisch angenommen werden");
    }
    // Every enumerator returns above; only a value outside the enum gets here.
    return jsonError(500, "Unbekannter Zustand");
}

template <typename Apply>
HttpAnswer withUuid(std::string_view body, Apply apply) {
    auto json = JsonBody::parse(body);
    std::string uuid;
    // The order matters: json is dereferenced only after ok() has held.
    if (!json.ok() || !json->readString("uuid", uuid).ok() || uuid.empty()) return jsonError(400, "Ungültige Geräte-ID");
    return apply(json.value(), uuid);
}

}  // namespace

HttpAnswer handleDeviceList(const DeviceTrust& trust) { return jsonAnswer(200, trust.listJson()); }

HttpAnswer handleDeviceVerify(DeviceTrust& trust, std::string_view body) {
    return withUuid(body, [&](const JsonBody&, const std::string& uuid) {
        auto change = trust.verify(uuid);
        // For verify, notVerified means a changed key, which needs its own text: the user has to
        // forget the device before comparing anew.
        if (change == DeviceTrust::Change::notVerified)
            return jsonError(409, "Schlüssel geändert: erst \"Gerät vergessen\", dann neu vergleichen");
        return answerFor(change);
    });
}

HttpAnswer handleDeviceForget(DeviceTrust& trust, std::string_view body) {
    return withUuid(body, [&](const JsonBody&, const std::string& uuid) { return answerFor(trust.forget(uuid)); });
}

HttpAnswer handleDeviceAutoAccept(DeviceTrust& trust, std::string_view body) {
    return withUuid(body, [&](const JsonBody& json, const std::string& uuid) {
        bool enabled = false;
        if (!json.readBool("enabled", enabled).ok()) return jsonError(400, "Ungültiger Wert für \"enabled\"");
        return answerFor(trust.setAutoAccept(uuid, enabled));
    });
}

HttpAnswer handleDeviceKeepKey(DeviceTrust& trust, std::string_view body) {
    return withUuid(body, [&](const JsonBody& json, const std::string& uuid) {
        std::string fingerprint;
        if (!json.readString("fingerprint", fingerprint).ok() || fingerprint.empty())
            return jsonError(400, "Ungültiger Fingerprint");
        auto change = trust.keepKey(uuid, fingerprint);
        // Here notVerified means there is no dispute to settle.
        if (change == DeviceTrust::Change::notVerified)
            return jsonError(409, "Für dieses Gerät gibt es keine zwei Schlüssel zur Wahl");
        // Covers a fingerprint that matches neither key as well as an unknown UUID, hence the
        // wider text.
        if (change == DeviceTrust::Change::unknown) return jsonError(404, "Gerät oder Schlüssel nicht bekannt");
        return answerFor(change);
    });
}

std::vector<Route> devicesRoutes(DeviceTrust& trust) {
    auto post = [&trust](std::string path, HttpAnswer (*handle)(DeviceTrust&, std::string_view)) {
        // The handler pointer is copied because `handle` ends with this call, while `trust` is
        // held by reference and must outlive the routes.
        return Route{.path = std::move(path),
                     .methods = {"POST"},
                     .methodRefusal = "Method not allowed",
                     .answer = [&trust, handle](const HttpRequest& req) { return handle(trust, req.body); }};
    };
    Route list{.path = "/api/devices",
               .methods = {"GET"},
               .methodRefusal = "Method not allowed",
               .answer = [&trust](const HttpRequest&) { return handleDeviceList(trust); }};
    return {std::move(list), post("/api/devices/verify", handleDeviceVerify),
            post("/api/devices/forget", handleDeviceForget), post("/api/devices/auto-accept", handleDeviceAutoAccept),
            post("/api/devices/keep-key", handleDeviceKeepKey)};
}

}  // namespace quorva
