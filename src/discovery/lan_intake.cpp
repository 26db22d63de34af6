/*
 * Takes one received datagram from raw bytes to an entry in the table of LAN clients and tells the
 * caller what follows from it. The steps run from cheap to costly: the rate per source, decoding,
 * the check for our own id and for the group, then the table, whose outcome is translated into the
 * flags of LanHeard. An early return leaves all flags false, so the caller neither publishes nor
 * answers. Warnings go through note, which limits them per source.
 */
#include "discovery/lan_intake.h"

#include <ctime>

#include "core/activity_log.h"
#include "core/text.h"
#include "core/limit_key.h"

namespace quorva {

LanIntake::LanIntake(ActivityLog& log, std::string ownUUID, LanPeers& peers, LanIntakeLimits limits)
    : log_(log), ownUUID_(std::move(ownUUID)), peers_(peers), rate_(limits.perSecond, limits.burst) {}

// All causes share one allowance per source key: after a line about too many datagrams, a decoding
// fault from the same source stays unlogged until the minute is over.
void LanIntake::note(const std::string& from, const std::string& line, Clock::time_point now) {
    if (lines_.due(limitKey(from), now)) log_.writeLog(line, LogCategory::warning);
}

LanHeard LanIntake::take(std::string_view datagram, bool truncated, const std::string& from, const std::string& group,
                         Clock::time_point now) {
    const std::string prefix = "Lokale Suche: Datagramm von " + from + " verworfen (";
    // Comes before decoding, so a flood costs no JSON parsing. Datagrams that later turn out to be
    // our own or another group's count against the rate too.
    if (!rate_.allow(limitKey(from), now)) {
        note(from, prefix + "zu viele Datagramme)", now);
        return {};
    }
    Result<LanAnnouncement, LanDatagramFault> decoded =
        truncated ? Result<LanAnnouncement, LanDatagramFault>(LanDatagramFault::tooLarge) : decodeAnnouncement(datagram);
    if (!decoded.ok()) {
        note(from, prefix + describeFault(decoded.error()) + ")", now);
        return {};
    }
    const LanAnnouncement& a = decoded.value();
    // Our own datagrams come back on every interface; other groups share
    // the network by design. Neither is worth a line.
    if (equalFold(a.deviceUUID, ownUUID_) || a.group != group) return {};
    LanHeard heard;
    // Only a listed client's query is answered (still at most once a second).
    heard.queried = a.kind == LanAnnouncement::Kind::query;
    // Two clocks are passed on: the steady one decides about expiry and is unaffected by changes
    // to the system time, while the Unix time is only kept for display as last seen.
    switch (peers_.hear(a, from, now, static_cast<std::int64_t>(std::time(nullptr)))) {
        case LanPeers::Outcome::added:
            log_.writeLog("Im lokalen Netz gefunden: " + a.name + " (" + from + ":" + std::to_string(a.port) + ")",
                          LogCategory::system);
            heard.listed = heard.listChanged = true;
            break;
        case LanPeers::Outcome::changed: heard.listed = heard.listChanged = true; break;
        case LanPeers::Outcome::refreshed: heard.listed = true; break;
        case LanPeers::Outcome::otherFamily: heard.queried = false; break;  // answered over IPv4
        // The published records carry nothing that a rival's repeated announcement alters, so
        // there is no need to publish again.
        case LanPeers::Outcome::rivalRefreshed: break;
        case LanPeers::Outcome::disputed:
            heard.listed = heard.listChanged = true;
            note(from, "Lokale Suche: " + from + " meldet die Geräte-ID " + a.deviceUUID +
                           ", die schon von einer anderen Adresse kommt; umstritten – gesendet wird nur an das "
                           "Gerät mit dem bekannten Schlüssel",
                 now);
            break;
        case LanPeers::Outcome::full:
            // The sender did not get into the table, so its query must not cause an answer.
            heard.queried = false;
            note(from, "Lokale Suche: Liste der Clients im lokalen Netz ist voll, " + from + " wird nicht aufgenommen", now);
            break;
    }
    return heard;
}

}  // namespace quorva
