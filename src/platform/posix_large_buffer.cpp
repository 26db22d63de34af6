// Pages for large buffers on POSIX: anonymous mappings aligned to 2 MiB with
// transparent huge pages advised (first touch of 4 KiB pages is slow here).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quorva::platform {
namespace {
constexpr std::size_t hugePage = 2 << 20;
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

std::uint8_t* allocatePages(std::size_t size, std::size_t& capacity) {
    capacity = roundUp(size, hugePage);
    void* p = ::mmap(nullptr, capacity + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Huge pages only back 2 MiB-aligned ranges: trim the mapping to an aligned start.
    auto start = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = roundUp(start, hugePage);
    if (aligned > start) ::munmap(p, aligned - start);
    if (std::size_t tail = hugePage - (aligned - start)) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    ::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

void freePages(std::uint8_t* data, std::size_t capacity) { ::munmap(data, capacity); }

void discardPages(std::uint8_t* data, std::size_t size) { ::madvise(data, size, MADV_DONTNEED); }

}  // namespace quorva::platform
