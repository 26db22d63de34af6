// A byte buffer for packets of many MiB. Fresh memory is expensive to touch
// on these machines, so large buffers come straight from the OS with huge
// pages advised, and their bytes are not zeroed first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorva::platform {

class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t size) { resize(size); }
    ~LargeBuffer() { release(); }
    LargeBuffer(LargeBuffer&& other) noexcept { *this = static_cast<LargeBuffer&&>(other); }
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    // Keeps the first min(old, new) bytes; new bytes are uninitialised.
    // Returns false when the memory cannot be had.
    bool resize(std::size_t size);
    // Room for `size` bytes without moving; the size stays.
    bool reserve(std::size_t size);
    // Empties the buffer and sets aside address space for up to `limit`
    // bytes without taking memory for them: memory is taken only as resize()
    // makes more of it usable, so a length announced by a peer is a limit,
    // not an allocation.
    bool reserveAddressSpace(std::size_t limit);
    // Gives the memory beyond size() back to the OS.
    void shrinkToFit();
    // Frees the memory.
    void release();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    char* chars() { return reinterpret_cast<char*>(data_); }
    const char* chars() const { return reinterpret_cast<const char*>(data_); }
    std::size_t size() const { return size_; }
    // Bytes the buffer holds room for without moving.
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t committed_ = 0;  // usable bytes; below capacity_ only after reserveAddressSpace
    bool mapped_ = false;
};

}  // namespace quorva::platform
