/*
 * Fills the dashboard's model with a snapshot of the engine's state, then keeps it current by
 * posting new log lines and peer lists to the program's queue. User actions travel the other way,
 * through the callbacks in DashboardServices. The engine must have been started, since the trust,
 * directory and listener objects exist only from then on.
 */
#include "app/dashboard_runner.h"

#include <ctime>

#include "app/engine.h"
#include "tui/dashboard.h"

namespace quorva {

Status runDashboard(Engine& engine) {
    tui::mainModel model;
    const Config c = engine.settings().read();
    model.httpPort = engine.httpPort();
    model.peerName = c.PeerName;
    model.groupID = c.GroupID;
    model.port = c.Port;
    model.discoveryURL = c.DiscoveryURL;
    model.localIP = engine.addresses().localIP();
    model.publicIP = engine.addresses().publicIP();
    model.fingerprint = engine.deviceTrust().ownFingerprint();
    // With no fingerprint to show, the same field carries the reason instead.
    if (model.fingerprint.empty()) model.fingerprint = engine.deviceTrust().identityProblem();
    model.logs = engine.log().lines();

    tui::Program program;
    auto queue = program.queue();
    // The callbacks hold their own copy of the queue handle and do not refer to `program`.
    auto lines = engine.log().lineSubscribers().subscribe([queue](const logMsg& line) { queue->post(line); });
    auto lists = engine.peerDirectory().listSubscribers().subscribe([queue](const peersMsg& peers) { queue->post(peers); });
    tui::DashboardServices services{
        engine.settings(), engine.log(),
        // The listener restarts on a task of its own: the dashboard never waits for it.
        [&engine] { std::thread([&engine] { engine.peerListener().startTCPListener(); }).detach(); },
        [] { return static_cast<std::int64_t>(std::time(nullptr)); },
        [&engine](const std::function<void(Config&)>& edit) {
            // The change is made first, so LAN discovery is notified when the new settings are
            // already in place.
            engine.savedSettings().change(edit);
            engine.lanDiscovery().settingsChanged();
        }};
    Status ended = program.run(model, tui::dashboardParts(services));
    // Once the dashboard has ended or failed, nothing is handed over any more.
    engine.log().lineSubscribers().unsubscribe(lines);
    engine.peerDirectory().listSubscribers().unsubscribe(lists);
    return ended;
}

}  // namespace quorva
