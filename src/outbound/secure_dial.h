// Dialling another client: Quorva peers are met in TLS; a peer that cuts
// the first handshake (a classic client reads it as an oversized frame and
// closes) is remembered as one that speaks plain packets only, and is then
// dialled in plain packets. A peer once met in TLS never is.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "outbound/outbound_services.h"
#include "platform/socket.h"

namespace quorva {

std::variant<std::unique_ptr<platform::TcpConnection>, platform::SocketError> dialSecure(
    OutboundServices& services, const std::string& endpoint, std::chrono::milliseconds limit);

}  // namespace quorva
