/*
 * Moves bytes from socket to socket through a pipe inside the kernel, and falls back to
 * MemoryBuffer when no pipe can be had. make picks the kind and learns the pipe's real size; fill
 * and drain then splice at one end each and keep held_ as the count of bytes inside.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "one_way_buffer.h"
#include "one_way_buffer_memory.h"

namespace quorva::relay {
namespace {

using platform::SocketError;
using platform::SocketStep;

// Must run straight after the system call, while errno is still its own. A count of 0 with neither
// wouldBlock nor an error is how the end of the stream shows.
SocketStep stepOf(ssize_t n) {
    if (n >= 0) return {static_cast<std::size_t>(n), false, std::nullopt};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, std::nullopt};
    return {0, false, SocketError{SocketError::Kind::other, std::strerror(errno)}};
}

class PipeBuffer : public OneWayBuffer {
public:
    PipeBuffer(int readEnd, int writeEnd, std::size_t capacity)
        : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}
    ~PipeBuffer() override {
        ::close(readEnd_);
        ::close(writeEnd_);
    }
    // Needs room: with held_ equal to capacity_ it would ask splice for 0 bytes and get 0, which
    // reads like the end of the stream.
    SocketStep fill(std::intptr_t from) override {
        for (;;) {
            ssize_t n = ::splice(static_cast<int>(from), nullptr, writeEnd_, nullptr, capacity_ - held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINTR) continue;
            auto step = stepOf(n);
            held_ += step.count;
            return step;
        }
    }
    SocketStep drain(std::intptr_t to) override {
        for (;;) {
            ssize_t n = ::splice(readEnd_, nullptr, static_cast<int>(to), nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINTR) continue;
            auto step = stepOf(n);
            held_ -= step.count;
            return step;
        }
    }
    std::size_t held() const override { return held_; }

private:
    int readEnd_;
    int writeEnd_;
    std::size_t capacity_;
    std::size_t held_ = 0;
};

}  // namespace

std::unique_ptr<OneWayBuffer> OneWayBuffer::make(std::size_t bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::make_unique<MemoryBuffer>(bytes);
    // The kernel rounds up to whole pages; what it grants is the buffer. A
    // pipe it will not grow (the user's pipe budget is spent) still works at
    // its own size.
    int granted = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bytes));
    if (granted < 0) granted = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (granted <= 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::make_unique<MemoryBuffer>(bytes);
    }
    // From here on the PipeBuffer owns both ends and closes them.
    return std::make_unique<PipeBuffer>(ends[0], ends[1], static_cast<std::size_t>(granted));
}

}  // namespace quorva::relay
