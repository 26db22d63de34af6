#include "app/routes.h"

#include "app/engine.h"
#include "app/static_files.h"
#include "core/event_stream.h"
#include "core/log_api.h"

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
    return routes;
}

}  // namespace quorva
