// The sending end of a classic transfer: one packet, whose frame may be
// written piece by piece while it is still being built, then the wait for
// the receiver's reply on the same connection.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "discovery/endpoint.h"
#include "outbound/outbound_services.h"
#include "outbound/send_outcome.h"
#include "outbound/send_request.h"
#include "peer/network_packet.h"
#include "peer/running_transfers.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace quorva {

// Dials the receiver of a send, with the log lines every send writes;
// unreachable when it cannot be reached. One that answers but not as the
// device the send names fails the send, and the page is warned
// ("device_warning").
Result<std::unique_ptr<platform::TcpConnection>, SendResult> dialReceiver(OutboundServices& services,
                                                                          const DialTarget& target);

// The receiver of a send answered on `conn`: a device met for the first
// time is pinned now that the exchange is complete.
void noteReceiverAnswered(OutboundServices& services, const platform::TcpConnection& conn,
                          const NetworkPacket& reply);

class PacketSender {
public:
    // `fileName` and `targetName` name the transfer in the log and in the
    // list of running transfers.
    PacketSender(OutboundServices& services, const NetworkPacket& packet, std::string fileName,
                 std::string targetName);
    ~PacketSender();
    PacketSender(const PacketSender&) = delete;
    PacketSender& operator=(const PacketSender&) = delete;

    // Dials; nullopt when connected, else why not.
    std::optional<SendResult> open(const DialTarget& target);
    // The frame's next bytes; false when the connection broke (see answer()).
    bool write(const void* data, std::size_t size);
    // After the frame's last byte: the receiver's reply.
    SendResult finish();
    // Why write() failed.
    SendResult failure() const;
    // Whether the page cancelled the transfer.
    bool cancelled() const { return running_->cancelled; }

private:
    OutboundServices& services_;
    const NetworkPacket& packet_;
    std::shared_ptr<RunningTransfer> running_;
    std::unique_ptr<platform::TcpConnection> conn_;
    std::size_t written_ = 0;
};

// Writes a classic packet's whole frame to `address` and waits for the reply.
SendResult sendFrame(OutboundServices& services, const DialTarget& target, const SendRequest& request,
                     const NetworkPacket& packet, platform::LargeBuffer frame);

// A complete upload held in memory: checked, encoded into one frame and
// sent to `address`.
SendResult sendWhole(OutboundServices& services, const DialTarget& target, SendRequest& request);

}  // namespace quorva
