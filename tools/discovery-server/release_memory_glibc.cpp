#include "release_memory.h"

#include <malloc.h>

namespace quorva {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace quorva
