// The OS-independent part of LargeBuffer; the pages come from the sibling
// files (posix_large_buffer.cpp, windows_large_buffer.cpp).
#include "platform/large_buffer.h"

#include <cstdlib>
#include <cstring>

namespace quorva::platform {

// Per OS: pages for at least `size` bytes (capacity set to what was mapped),
// giving them back, and dropping the contents of a tail.
std::uint8_t* allocatePages(std::size_t size, std::size_t& capacity);
void freePages(std::uint8_t* data, std::size_t capacity);
void discardPages(std::uint8_t* data, std::size_t size);
// Address space for at least `size` bytes without memory behind it yet, and
// making its first `size` bytes usable.
std::uint8_t* reservePages(std::size_t size, std::size_t& capacity);
bool commitPages(std::uint8_t* data, std::size_t size, std::size_t capacity);

namespace {
constexpr std::size_t mapThreshold = 1 << 20;  // below this, malloc is cheaper
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        committed_ = other.committed_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = other.committed_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

bool LargeBuffer::resize(std::size_t size) {
    if (size <= capacity_) {
        if (size > committed_) {
            if (!commitPages(data_, size, capacity_)) return false;
            committed_ = size;
        }
        size_ = size;
        return true;
    }
    // Growing piece by piece doubles, so appends cost linear time.
    std::size_t wanted = capacity_ > 0 && size < 2 * capacity_ ? 2 * capacity_ : size;
    if (!reserve(wanted)) return false;
    size_ = size;
    return true;
}

bool LargeBuffer::reserve(std::size_t size) {
    if (size <= capacity_) return true;
    std::size_t capacity = size;
    bool mapped = size >= mapThreshold;
    std::uint8_t* fresh = mapped ? allocatePages(size, capacity)
                                 : static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!fresh) return false;
    std::size_t keep = size_;
    if (keep > 0) std::memcpy(fresh, data_, keep);
    release();
    data_ = fresh;
    size_ = keep;
    capacity_ = committed_ = capacity;
    mapped_ = mapped;
    return true;
}

bool LargeBuffer::reserveAddressSpace(std::size_t limit) {
    release();
    if (limit < mapThreshold) return reserve(limit);  // malloc'ed pages are taken lazily anyway
    std::size_t capacity = limit;
    std::uint8_t* fresh = reservePages(limit, capacity);
    if (!fresh) return false;
    data_ = fresh;
    capacity_ = capacity;
    mapped_ = true;
    return true;
}

void LargeBuffer::shrinkToFit() {
    if (!mapped_) return;
    std::size_t keep = (size_ + 4095) / 4096 * 4096;
    if (keep < capacity_) discardPages(data_ + keep, capacity_ - keep);
}

void LargeBuffer::release() {
    if (data_) {
        if (mapped_) freePages(data_, capacity_);
        else std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = committed_ = 0;
    mapped_ = false;
}

}  // namespace quorva::platform
