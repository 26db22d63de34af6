// Hands memory the allocator keeps after large frees back to the system
// (glibc keeps freed chunks of its heaps; Windows' heap returns large blocks
// by itself). Private to returned_memory.cpp.
#pragma once

namespace quorva {

void releaseFreedMemory();

}  // namespace quorva
