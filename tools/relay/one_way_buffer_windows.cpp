/*
 * Makes the plain memory buffer, with exactly the size asked for.
 */
#include "one_way_buffer.h"
#include "one_way_buffer_memory.h"

namespace quorva::relay {

std::unique_ptr<OneWayBuffer> OneWayBuffer::make(std::size_t bytes) { return std::make_unique<MemoryBuffer>(bytes); }

}  // namespace quorva::relay
