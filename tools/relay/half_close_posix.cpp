/*
 * Shuts only the write half; the descriptor stays open for reading.
 */
#include <sys/socket.h>

#include "relay_link.h"

namespace quorva::relay {

void endSending(std::intptr_t handle) { ::shutdown(static_cast<int>(handle), SHUT_WR); }

}  // namespace quorva::relay
