#include "app/routes.h"

#include "app/engine.h"
#include "app/static_files.h"
#include "core/event_stream.h"
#include "app/settings_api.h"
#include "core/log_api.h"
#include "discovery/peers_api.h"
#include "outbound/send_api.h"
#include "peer/network_packet.h"
#include "peer/transfer_api.h"
#include "store/downloads_api.h"
#include "store/history_api.h"
#include "store/stream_check.h"
#include "platform/platform.h"

namespace quorva {

RouteTable buildRouteTable(Engine& engine) {
    RouteTable routes;
    routes.add("/", serveWebAsset);
    routes.add("/api/events", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleEvents(engine.broker(), engine.options().keepAliveInterval, req, res);
    });
    routes.add("/api/logs", [&engine](const httplib::Request&, httplib::Response& res) {
        handleLogsList(engine.log(), res);
    });
    routes.add("/api/status", [&engine](const httplib::Request&, httplib::Response& res) {
        handleStatus(engine, res);
    });
    routes.add("/api/settings", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleSettings(engine, req, res);
    });
    routes.add("/api/peers", [&engine](const httplib::Request&, httplib::Response& res) {
        handlePeers(engine.discovery(), res);
    });
    routes.add("/api/groups", [&engine](const httplib::Request&, httplib::Response& res) {
        handleGroups(engine.settings(), res);
    });
    routes.addUpload(
        "/api/send", [](const httplib::Request&, httplib::Response& res) { handleSendFileOtherMethod(res); },
        [&engine](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            handleSendFile(engine.outbound(), req, res, reader);
        });
    routes.add("/api/screenshare/send", [&engine](const httplib::Request& req, httplib::Response& res) {
        engine.screenShareRelay().handleScreenShareSend(req, res);
    });
    routes.add("/api/accept", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleTransferDecision(engine.pendingTransfers(), "accepted", req, res);
    });
    routes.add("/api/decline", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleTransferDecision(engine.pendingTransfers(), "declined", req, res);
    });
    routes.add("/api/history", [&engine](const httplib::Request&, httplib::Response& res) {
        handleHistoryList(engine.history(), res);
    });
    routes.add("/api/history/delete", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleHistoryDelete(engine.history(), req, res);
    });
    routes.add("/api/downloads", [&engine](const httplib::Request&, httplib::Response& res) {
        handleDownloadsList(engine.downloadsDir(), res);
    });
    routes.add("/api/download/file", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleFileDownload(engine.downloadsDir(), engine.log(), req, res);
    });
    routes.add("/api/reveal", [&engine](const httplib::Request& req, httplib::Response& res) {
        handleRevealFile(engine.downloadsDir(), engine.log(), engine.options().reveal, req, res);
    });
    routes.add("/api/radio/check-stream", handleCheckStream);

    // The upload carries the largest file that fits into one packet (Base64
    // makes it a third larger) plus the form around it; a screen frame is a
    // 4K JPEG in Base64 inside JSON. Everything else is a small JSON text.
    routes.setBodyLimit("/api/send", maxPacketLength / 4 * 3 + (1 << 20));
    routes.setBodyLimit("/api/screenshare/send", 16 << 20);
    return routes;
}

}  // namespace quorva
