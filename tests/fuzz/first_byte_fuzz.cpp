// Fuzzes what a new connection on the peer port may start with: the first
// byte decides between plain frames and a TLS handshake, and whatever
// follows must end in a packet, a finished handshake or an error, never a
// crash or a hang. The bytes arrive over a local socket pair and end there,
// so a handshake that wants more fails at once instead of waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "peer/framing.h"
#include "platform/tls.h"

namespace {

const quorva::platform::TlsIdentity& identity() {
    static auto made = [] {
        auto folder = std::filesystem::temp_directory_path() / ("quorva-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        auto loaded = quorva::platform::TlsIdentity::loadOrCreate(folder, "00000000-0000-4000-8000-000000000000");
        if (!loaded.ok()) std::abort();
        return loaded.value();
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorva;
    if (size > 60000) return 0;  // stays within the socket buffer
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    if (size && ::write(fds[0], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(fds[0], SHUT_WR);  // the peer has said all; answers still fit in
    {
        platform::TcpConnection conn(fds[1]);
        auto deadline = platform::Clock::now() + std::chrono::seconds(2);
        conn.setReadDeadline(deadline);
        conn.setWriteDeadline(deadline);
        auto first = conn.peekByte();
        if (auto* byte = first.ok() ? &first.value() : nullptr; byte && *byte == 0x16) {
            (void)conn.startTls(identity(), platform::TlsRole::server, deadline);
        } else {
            for (int frames = 0; frames < 4; ++frames)
                if (!readPacket(conn).ok()) break;
        }
    }
    ::close(fds[0]);
    return 0;
}
