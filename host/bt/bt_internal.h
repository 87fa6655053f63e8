/*
 * Shared internals of the simulated host stack (not for device code or tests).
 */
#ifndef HOST_BT_INTERNAL_H
#define HOST_BT_INTERNAL_H

#include <cstdint>
#include <functional>
#include <vector>

#include "bluetooth/gap/btif.h"

namespace host_bt {

/* Delivers an upward message built from command and payload: hook first, then the
 * stack's own handling when the hook did not consume it. */
void deliver_now(uint16_t command, const void *payload, size_t payload_len);

/* Queues a spontaneous controller event, delivered in order with the answers. */
void post_event(uint16_t command, std::vector<uint8_t> payload);

/* Controller and stack parts reset by host_bt::reset(). */
void controller_reset();
void stack_reset();

/* Payload bytes of a record. */
template <typename T>
std::vector<uint8_t> bytes_of(const T &record)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

}  // namespace host_bt

#endif /* HOST_BT_INTERNAL_H */
