/*
 * Collects the rows that the subsystems' route functions return into one table. Each function is
 * handed only the engine parts it needs, or the whole engine in the case of the settings.
 */
#include "app/routes.h"

#include "app/engine.h"
#include "app/settings_api.h"
#include "app/static_files.h"
#include "core/event_stream.h"
#include "core/log_api.h"
#include "discovery/peers_api.h"
#include "outbound/send_api.h"
#include "peer/devices_api.h"
#include "peer/partial_files_api.h"
#include "peer/transfer_api.h"
#include "store/downloads_api.h"
#include "store/history_api.h"
#include "store/stream_check.h"

namespace quorva {

// Each subsystem names its own rows (path, methods, handler); the table is
// their union, "/" serving the built-in pages for every other path.
RouteTable buildRouteTable(Engine& engine) {
    // The settings handlers keep a reference to the engine, so the engine has to outlive the
    // returned table.
    RouteTable routes;
    // The "/" row may come first without hiding later ones: paths match exactly, and "/" gets what
    // is left.
    routes.add(webAssetRoutes());
    routes.add(eventRoutes(engine.broker(), engine.options().keepAliveInterval));
    routes.add(logRoutes(engine.log()));
    routes.add(settingsRoutes(engine));
    routes.add(peersRoutes(engine.peerDirectory(), engine.settings()));
    routes.add(sendRoutes(engine.outbound()));
    routes.add(engine.screenShareRelay().routes());
    routes.add(transferRoutes(engine.pendingTransfers(), engine.runningTransfers()));
    routes.add(waitingRoutes(engine.pendingTransfers(), engine.options().approvalLimits.previewBytes));
    routes.add(historyRoutes(engine.history()));
    routes.add(downloadsRoutes(engine.downloadsDir(), engine.log(), engine.options().reveal));
    routes.add(partialFilesRoutes(engine.partialFiles(), engine.log()));
    routes.add(streamCheckRoutes());
    routes.add(devicesRoutes(engine.deviceTrust()));
    return routes;
}

}  // namespace quorva
