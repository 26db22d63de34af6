/*
 * Writes timestamped lines to stdout under a mutex and thins out repeated refusals. refusal builds
 * kind and text for turnedAway, which either counts the event in quiet_ or passes it on to line.
 */
#include "relay_log.h"

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace quorva::relay {
namespace {

constexpr auto refusalQuiet = std::chrono::minutes(1);

std::string timeNow() {
    std::tm local = platform::localTime(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

void RelayLog::line(const std::string& text) {
    std::string out = "[";
    out.append(timeNow()).append("] ").append(text).append("\n");
    std::lock_guard lock(mutex_);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void RelayLog::refusal(Refusal refusal, const std::string& who) {
    turnedAway(std::string(refusalWord(refusal)),
               "Abgewiesen: " + std::to_string(static_cast<int>(refusal)) + " " + std::string(refusalWord(refusal)) +
                   " (" + who + ")");
}

void RelayLog::turnedAway(const std::string& kind, const std::string& what) {
    auto now = std::chrono::steady_clock::now();
    std::uint64_t skipped = 0;
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = quiet_.try_emplace(kind);
        // A new entry's time is the clock's epoch, which may lie less than a minute back, hence
        // the check of fresh.
        if (!fresh && now - it->second.written < refusalQuiet) {
            ++it->second.since;
            return;
        }
        // Five of a kind within a minute write the first and count 4; the next one after the
        // minute reports those 4 and starts again at 0.
        skipped = it->second.since;
        it->second = {now, 0};
    }
    std::string text = what;
    if (skipped > 0) text += "; dazu " + std::to_string(skipped) + " weitere dieser Art seit der letzten Meldung";
    // line locks the same mutex, so the lock above must be gone by now.
    line(text);
}

}  // namespace quorva::relay
