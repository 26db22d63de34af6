#include "app/routes.h"

#include "app/engine.h"
#include "app/static_files.h"
#include "core/event_stream.h"
#include "core/log_api.h"
#include "peer/transfer_api.h"
#include "store/history_api.h"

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
    return routes;
}

}  // namespace quorva
