// Quorva: reads the build settings, starts the engine and keeps it running.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/engine.h"
#include "build_settings.h"
#include "platform/platform.h"

int main() {
    using namespace quorva;
    platform::ignoreBrokenPipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto options = defaultEngineOptions(build::defaultDiscoveryURL, build::publicIPLookupURL);
    options.onServerFailure = [] { std::_Exit(1); };
    Engine engine(std::move(options));
    if (auto error = engine.start()) {
        StdLogger fatal;
        fatal.print(error->message);
        std::_Exit(1);
    }

    // The dashboard arrives later; until then the program runs headless.
    std::printf("Terminal-UI konnte nicht gestartet werden (Dashboard nicht verfügbar). "
                "Das Programm läuft im Headless-Modus weiter: http://localhost:%d\n",
                engine.httpPort());
    std::fflush(stdout);
    std::mutex forever;
    std::unique_lock lock(forever);
    std::condition_variable().wait(lock, [] { return false; });
}
