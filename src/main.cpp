// Quorva: reads the build settings, starts the engine and keeps it running.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/dashboard_runner.h"
#include "app/engine.h"
#include "build_settings.h"
#include "platform/http_client.h"
#include "platform/platform.h"

int main() {
    using namespace quorva;
    platform::ignoreBrokenPipe();
    platform::prepareHttpClient();

    auto options = defaultEngineOptions(build::defaultDiscoveryURL, build::publicIPLookupURL);
    options.onServerFailure = [] { std::_Exit(1); };
    Engine engine(std::move(options));
    if (auto error = engine.start()) {
        StdLogger fatal;
        fatal.print(error->message);
        std::_Exit(1);
    }

    if (Status dashboard = runDashboard(engine); !dashboard.ok()) {
        std::printf("Terminal-UI konnte nicht gestartet werden (%s). "
                    "Das Programm läuft im Headless-Modus weiter: http://localhost:%d\n",
                    dashboard.message().c_str(), engine.httpPort());
        std::fflush(stdout);
    } else {
        // The user quit: the whole process ends; nothing is saved or closed.
        std::_Exit(0);
    }
    std::mutex forever;
    std::unique_lock lock(forever);
    std::condition_variable().wait(lock, [] { return false; });
}
