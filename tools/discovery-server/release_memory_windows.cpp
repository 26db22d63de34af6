#include "release_memory.h"

namespace quorva {

// The Windows heap gives large blocks back to the system when they are freed.
void releaseFreedMemory() {}

}  // namespace quorva
