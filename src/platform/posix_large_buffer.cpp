#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/large_buffer.h"

namespace quorva::platform {
namespace {
constexpr std::size_t mapThreshold = 1 << 20;  // below this, malloc is cheaper
constexpr std::size_t hugePage = 2 << 20;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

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
    // Growing piece by piece doubles, so appends cost linear time.
    std::size_t wanted = capacity_ > 0 && size < 2 * capacity_ ? 2 * capacity_ : size;
    if (!reserve(wanted)) return false;
    size_ = size;
    return true;
}

bool LargeBuffer::reserve(std::size_t size) {
    if (size <= capacity_) return true;
    std::uint8_t* fresh = nullptr;
    std::size_t capacity = size;
    bool mapped = size >= mapThreshold;
    if (mapped) {
        // Huge pages only back 2 MiB-aligned ranges: map a little more and
        // trim the mapping to an aligned start.
        capacity = roundUp(size, hugePage);
        void* p = ::mmap(nullptr, capacity + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        auto start = reinterpret_cast<std::uintptr_t>(p);
        auto aligned = roundUp(start, hugePage);
        if (aligned > start) ::munmap(p, aligned - start);
        if (std::size_t tail = hugePage - (aligned - start)) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
        ::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
        fresh = reinterpret_cast<std::uint8_t*>(aligned);
    } else {
        fresh = static_cast<std::uint8_t*>(std::malloc(capacity ? capacity : 1));
        if (!fresh) return false;
    }
    std::size_t keep = size_;
    if (keep > 0) std::memcpy(fresh, data_, keep);
    release();
    data_ = fresh;
    size_ = keep;
    capacity_ = capacity;
    mapped_ = mapped;
    return true;
}

void LargeBuffer::shrinkToFit() {
    if (!mapped_) return;
    std::size_t keep = roundUp(size_, 4096);
    if (keep < capacity_) ::madvise(data_ + keep, capacity_ - keep, MADV_DONTNEED);
}

void LargeBuffer::release() {
    if (data_) {
        if (mapped_) ::munmap(data_, capacity_);
        else std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

}  // namespace quorva::platform
