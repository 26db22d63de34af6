// The portable OneWayBuffer: one block of memory, read into and sent from.
#pragma once

#include <vector>

#include "one_way_buffer.h"

namespace quorva::relay {

// The bytes held lie between start_ and end_, and fill writes only behind end_. After 1000 bytes
// in and 400 out, start_ is 400, end_ is 1000 and held() gives 600.
class MemoryBuffer : public OneWayBuffer {
public:
    explicit MemoryBuffer(std::size_t bytes) : bytes_(bytes) {}
    platform::SocketStep fill(std::intptr_t from) override {
        auto step = platform::BorrowedSocket(from).receiveSome(bytes_.data() + end_, bytes_.size() - end_);
        end_ += step.count;
        return step;
    }
    platform::SocketStep drain(std::intptr_t to) override {
        auto step = platform::BorrowedSocket(to).sendSome(bytes_.data() + start_, end_ - start_);
        start_ += step.count;
        // The space before start_ comes back only here, once the block has run empty; nothing is
        // moved to the front.
        if (start_ == end_) start_ = end_ = 0;
        return step;
    }
    std::size_t held() const override { return end_ - start_; }

private:
    std::vector<char> bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quorva::relay
