// Pages for large buffers on POSIX: anonymous mappings aligned to 2 MiB with
// transparent huge pages advised (first touch of 4 KiB pages is slow here).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quorva::platform {
namespace {
constexpr std::size_t hugePage = 2 << 20;
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Below this many usable bytes a lazily reserved buffer keeps 4 KiB pages,
// so memory follows the bytes written; above it huge pages pay off.
constexpr std::size_t hugePageThreshold = 1 << 20;

// A 2 MiB-aligned mapping; nothing is resident until it is written.
std::uint8_t* mapAligned(std::size_t size, std::size_t& capacity, int extraFlags) {
    capacity = roundUp(size, hugePage);
    void* p = ::mmap(nullptr, capacity + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags,
                     -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Huge pages only back 2 MiB-aligned ranges: trim the mapping to an aligned start.
    auto start = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = roundUp(start, hugePage);
    if (aligned > start) ::munmap(p, aligned - start);
    if (std::size_t tail = hugePage - (aligned - start)) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

}  // namespace

std::uint8_t* allocatePages(std::size_t size, std::size_t& capacity) {
    auto* data = mapAligned(size, capacity, 0);
    if (data) ::madvise(data, capacity, MADV_HUGEPAGE);
    return data;
}

std::uint8_t* reservePages(std::size_t size, std::size_t& capacity) { return mapAligned(size, capacity, MAP_NORESERVE); }

// Huge pages only for the usable part, and only once it is large: a
// connection that sent a few bytes holds a few KiB, not 2 MiB.
bool commitPages(std::uint8_t* data, std::size_t size, std::size_t capacity) {
    if (size >= hugePageThreshold) {
        std::size_t advised = roundUp(size, hugePage);
        ::madvise(data, advised < capacity ? advised : capacity, MADV_HUGEPAGE);
    }
    return true;
}

void freePages(std::uint8_t* data, std::size_t capacity) { ::munmap(data, capacity); }

void discardPages(std::uint8_t* data, std::size_t size) { ::madvise(data, size, MADV_DONTNEED); }

}  // namespace quorva::platform
