/*
 * Half-closes through Winsock, turning the integer handle back into a SOCKET.
 */
#include <winsock2.h>

#include "relay_link.h"

namespace quorva::relay {

void endSending(std::intptr_t handle) { ::shutdown(static_cast<SOCKET>(handle), SD_SEND); }

}  // namespace quorva::relay
