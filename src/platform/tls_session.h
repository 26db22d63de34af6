// The TLS session under an encrypted TcpConnection (tls_openssl.cpp).
// Private to the platform folder: the other folders use socket.h and tls.h.
#pragma once

#ifndef QUORVA_PLATFORM_INTERNAL
#error "tls_session.h belongs to the platform folder; include platform/tls.h instead"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace quorva::platform {

class TlsSession {
public:
    // Runs the handshake on the socket `handle` by `deadline`.
    static Result<std::unique_ptr<TlsSession>, SocketError> handshake(std::intptr_t handle,
                                                                      const TlsIdentity& identity, TlsRole role,
                                                                      const Deadline& deadline);
    ~TlsSession();

    Result<std::size_t, SocketError> readSome(void* out, std::size_t size, const Deadline& deadline);
    std::optional<SocketError> writeAll(const void* data, std::size_t size, const Deadline& deadline);
    bool readable(int milliseconds);
    const TlsPeer& peer() const { return peer_; }
    std::optional<std::string> comparisonCode() const;

private:
    TlsSession(std::intptr_t handle, void* ssl) : handle_(handle), ssl_(ssl) {}
    // Waits for what the library asked for after `rc`; the error that ends
    // the operation, or nothing to try again.
    std::optional<SocketError> waitAfter(int rc, const Deadline& deadline);

    std::intptr_t handle_;
    void* ssl_;
    TlsPeer peer_;
};

}  // namespace quorva::platform
