// Pages for large buffers on Windows: straight from VirtualAlloc.
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace quorva::platform {

std::uint8_t* allocatePages(std::size_t size, std::size_t& capacity) {
    capacity = size;
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

// Address space only; pages are committed as the buffer grows.
std::uint8_t* reservePages(std::size_t size, std::size_t& capacity) {
    capacity = size;
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
}

bool commitPages(std::uint8_t* data, std::size_t size, std::size_t) {
    return VirtualAlloc(data, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void freePages(std::uint8_t* data, std::size_t) { VirtualFree(data, 0, MEM_RELEASE); }

void discardPages(std::uint8_t* data, std::size_t size) { VirtualAlloc(data, size, MEM_RESET, PAGE_READWRITE); }

}  // namespace quorva::platform
