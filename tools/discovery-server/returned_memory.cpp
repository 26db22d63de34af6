#include "returned_memory.h"

#include "release_memory.h"

namespace quorva {
namespace {

// Smaller texts are left to the allocator as they are.
constexpr std::size_t worthReturning = 1024 * 1024;

}  // namespace

void releaseAfterBuilding(std::size_t bytes) {
    if (bytes >= worthReturning) releaseFreedMemory();
}

std::shared_ptr<const std::string> sharedText(std::string text) {
    return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* t) {
        const bool large = t->capacity() >= worthReturning;
        delete t;
        if (large) releaseFreedMemory();
    });
}

}  // namespace quorva
