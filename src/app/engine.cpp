#include "app/engine.h"

#include "app/routes.h"
#include "app/static_files.h"
#include "platform/platform.h"

namespace quorva {

EngineOptions defaultEngineOptions(std::string discoveryURL, std::string lookupURL) {
    EngineOptions options;
    options.folders.home = platform::homeFolder();
    options.folders.temp = platform::tempFolder();
    std::error_code ignored;
    options.folders.workingDir = std::filesystem::current_path(ignored);
    options.publicIPLookupURL = std::move(lookupURL);
    options.defaults.DiscoveryURL = std::move(discoveryURL);
    return options;
}

Engine::Engine(EngineOptions options) : options_(std::move(options)), settings_(options_.defaults) {}

Engine::~Engine() { stop(); }

void Engine::workOutAddresses() {
    std::string local = options_.localIPOverride ? *options_.localIPOverride : findLocalIP();
    std::string publicIP = fetchPublicIP(options_.publicIPLookupURL);
    addresses_.setLocalIP(local);
    addresses_.setPublicIP(publicIP.empty() ? local : publicIP);
}

Engine::StartupFacts Engine::chooseStorageAndIdentity() {
    StartupFacts facts;
    facts.downloadsDir = std::filesystem::absolute(chooseStorageFolder(options_.folders));
    facts.deviceUUID = loadOrCreateDeviceUUID(facts.downloadsDir, damaged_, log_);
    return facts;
}

std::optional<StartError> Engine::start() {
    // First work everything out, then build the subsystems from it.
    workOutAddresses();
    settings_.replace(options_.defaults);
    parts_ = std::make_unique<Parts>(*this, chooseStorageAndIdentity());
    log_.writeLog("P2P Engine initialisiert. UUID=" + deviceUUID() + ", LocalIP=" + addresses_.localIP() +
                      ", PublicIP=" + addresses_.publicIP(),
                  LogCategory::system);
    log_.writeLog("Downloads-Ordner festgelegt unter: " + downloadsDir().string(), LogCategory::system);
    // The saved settings count before anything reads them.
    savedSettings_.load(downloadsDir(), options_.defaults);
    if (const auto& damagedPins = parts_->trust.damagedFile()) damaged_.report(*damagedPins);
    parts_->trust.loadIdentity(deviceUUID());
    // A damaged history is found, kept aside and shown now, not at the
    // first transfer.
    static_cast<void>(parts_->history.list());
    parts_->partials.sweep();
    parts_->peerListener.startTCPListener();
    parts_->discovery.startLoop(options_.discoveryInterval);

    httpServer_ = std::make_unique<HttpServer>(
        buildRouteTable(*this), [this](const std::string& message, LogCategory category) {
            log_.writeLog(message, category);
        });
    if (!webAssetsAvailable())
        return StartError{"Fehler beim Laden der Web-Dateien: index.html fehlt in den eingebauten Dateien"};
    auto port = httpServer_->bindFirstFree(options_.httpHost, options_.httpPortFirst, options_.httpPortLast);
    if (!port) return StartError{"Kein freier HTTP-Port zwischen 8080 und 8100 gefunden."};
    httpPort_ = *port;
    log_.writeLog("Web-Oberfläche gestartet unter http://localhost:" + std::to_string(httpPort_), LogCategory::system);
    httpServer_->start(options_.onServerFailure);
    // Announced on the local network once the program serves.
    parts_->lan.start();
    parts_->trust.logIdentity();
    // From here on the standard logger stays silent (the HTTP library's own
    // lines, the screen-frame debug lines).
    stdLogger_.silence();
    return std::nullopt;
}

void Engine::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Closing the client queues first lets open event streams end, so the
    // HTTP server's stop does not wait on them.
    if (parts_) {
        parts_->lan.stop();
        parts_->discovery.stop();
        parts_->peerListener.stop();
    }
    broker_.stop();
    if (httpServer_) httpServer_->stop();
}

}  // namespace quorva
