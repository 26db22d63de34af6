// Windows side of LargeBuffer: large buffers straight from VirtualAlloc.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/large_buffer.h"

namespace quorva::platform {
namespace {
constexpr std::size_t mapThreshold = 1 << 20;
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

bool LargeBuffer::resize(std::size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return true;
    }
    std::size_t wanted = capacity_ > 0 && size < 2 * capacity_ ? 2 * capacity_ : size;
    if (!reserve(wanted)) return false;
    size_ = size;
    return true;
}

bool LargeBuffer::reserve(std::size_t size) {
    if (size <= capacity_) return true;
    bool mapped = size >= mapThreshold;
    std::uint8_t* fresh = mapped ? static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
                                 : static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!fresh) return false;
    std::size_t keep = size_;
    if (keep > 0) std::memcpy(fresh, data_, keep);
    release();
    data_ = fresh;
    size_ = keep;
    capacity_ = size;
    mapped_ = mapped;
    return true;
}

void LargeBuffer::shrinkToFit() {
    if (!mapped_) return;
    std::size_t keep = (size_ + 4095) / 4096 * 4096;
    if (keep < capacity_) VirtualAlloc(data_ + keep, capacity_ - keep, MEM_RESET, PAGE_READWRITE);
}

void LargeBuffer::release() {
    if (data_) {
        if (mapped_) VirtualFree(data_, 0, MEM_RELEASE);
        else std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

}  // namespace quorva::platform
