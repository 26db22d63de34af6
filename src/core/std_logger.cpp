/*
 * Builds the stamped line in memory and hands it to stderr in one call, then flushes; once
 * silenced, print returns before it reads the clock.
 */
#include "core/std_logger.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace quorva {

void StdLogger::print(std::string_view line) {
    if (silenced_) return;
    std::tm local = platform::localTime(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out = stamp;
    out += line;
    // The stamp's trailing space keeps `out` non-empty, so back() is valid even for an empty line.
    if (out.back() != '\n') out += '\n';
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace quorva
