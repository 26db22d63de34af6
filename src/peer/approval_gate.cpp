/*
 * Bounds what requests may hold while they wait, by count and by bytes, per address and in total.
 * A request passes through admitRequest, which asks the gate for both tickets and returns them as
 * one place for the caller to keep. When a cap is full, the refusal goes through logRefusal, which
 * asks the same gate whether the line is due.
 */
#include "peer/approval_gate.h"

#include "core/activity_log.h"
#include "peer/peer_services.h"
#include "core/limit_key.h"

namespace quorva {

ApprovalGate::ApprovalGate(const ApprovalLimits& limits)
    : limits_(limits),
      waiting_(limits.waitingPerAddress, limits.waitingTotal),
      bytes_(limits.bytesPerAddress, limits.bytesTotal),
      frames_(limits.framesPerAddress, limits.framesTotal),
      announcements_(limits.announcementsPerSecond, limits.announcementBurst),
      connectionLines_(limits.connectionLinesPerSecond, limits.connectionLineBurst) {}

ApprovalGate::Admission ApprovalGate::admit(const std::string& address, std::uint64_t bytes) {
    const std::string key = limitKey(address);
    auto count = takeTicket(waiting_, key);
    if (count.refusal != AddressQuota::Refusal::none) return {std::nullopt, count.refusal};
    // Returning on a refusal here destroys the count ticket, so a request too large for the byte
    // cap takes no waiting place. With the default limits, an address with two requests of 40 MiB
    // passes the count with a third of 20 MiB, but 100 MiB exceeds its 96.
    auto held = takeTicket(bytes_, key, bytes);
    if (held.refusal != AddressQuota::Refusal::none) return {std::nullopt, held.refusal};
    return {WaitingPlace{std::move(count.ticket), std::move(held.ticket)}, AddressQuota::Refusal::none};
}

bool ApprovalGate::refusalLineDue(const std::string& address, std::string_view kind) {
    // The line break keeps address and kind apart in the key, so each kind has its own interval.
    return refusalLines_.due(limitKey(address) + "\n" + std::string(kind));
}

void logRefusal(PeerServices& services, const std::string& address, std::string_view kind, const std::string& line) {
    if (services.approvals.refusalLineDue(address, kind)) services.log.writeLog(line, LogCategory::warning);
}

std::optional<WaitingPlace> admitRequest(PeerServices& services, const std::string& address, std::uint64_t bytes,
                                         const std::string& what) {
    auto admission = services.approvals.admit(address, bytes);
    if (admission.refusal == AddressQuota::Refusal::address)
        logRefusal(services, address, "waiting",
                   "Zu viele wartende Übertragungsanfragen von " + address + " ('" + what +
                       "'); weitere werden sofort abgelehnt (diese Meldung höchstens einmal pro Minute).");
    // A full cap for all is one condition, not one per address.
    else if (admission.refusal == AddressQuota::Refusal::total)
        logRefusal(services, "", "waiting",
                   "Zu viele wartende Übertragungsanfragen insgesamt; neue werden sofort abgelehnt "
                   "(diese Meldung höchstens einmal pro Minute).");
    // Empty after either refusal, whether or not a line was logged.
    return std::move(admission.place);
}

}  // namespace quorva
