// Everything that happens to packets arriving on an accepted connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "peer/framing.h"
#include "peer/peer_services.h"

namespace quorva {

// Reads packets until the connection ends and dispatches each by its type;
// `firstPacket` hears when the first whole packet has been read.
void handleIncomingTCPConnection(PeerServices& services, platform::TcpConnection& conn,
                                 std::function<void()> firstPacket = {});

// What a handler tells the connection loop.
enum class NextStep { readNext, close };

NextStep handleTransferRequest(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received);
NextStep handleWalkieTalkie(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received);
NextStep handleStreamOffer(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received);
void handleScreenSharePacket(PeerServices& services, const ReceivedPacket& received);

struct PendingTransfer;
// Puts a request in the waiting list and shows the dialog, or, when its
// sender is a verified device the user lets through, accepts it at once
// (a log line and an "auto_accepted" event say so).
void announceRequest(PeerServices& services, const platform::TcpConnection& conn,
                     const std::shared_ptr<PendingTransfer>& transfer, const std::optional<std::string>& senderUUID);

// Publishes an event when there is a broker.
void publishEvent(PeerServices& services, std::string_view event, const std::string& json);

// What a sender learns when this side refuses for its limits.
inline constexpr const char* busyReason = "Der Empfänger ist ausgelastet (zu viele Anfragen); bitte später erneut senden";

// Writes the reply packet of `request` with `status`; errors are ignored.
// A refusal of this side's own (busy, no space) carries its German reason
// as the reply's text: Quorva senders show it, classic ones read the
// status word alone.
void writeReply(PeerServices& services, platform::TcpConnection& conn, const NetworkPacket& request,
                const std::string& status, std::optional<std::string> reason = std::nullopt);

}  // namespace quorva
