/*
 * Per-link overrides of host stack behaviour.
 */
#ifndef LEKIT_CUSTOMER_H
#define LEKIT_CUSTOMER_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ATT MTU bounds accepted by gap_customer_set_att_mtu_size. */
#define GAP_CUSTOMER_ATT_MTU_MIN 23
#define GAP_CUSTOMER_ATT_MTU_MAX 247

/* Sets the ATT MTU the stack uses on a connected link. GAP_CAUSE_INVALID_PARAM for an
 * MTU outside 23..247, GAP_CAUSE_NON_CONN for a link that is not connected. */
T_GAP_CAUSE gap_customer_set_att_mtu_size(uint8_t conn_id, uint16_t att_mtu_size);

#ifdef __cplusplus
}
#endif

#endif /* LEKIT_CUSTOMER_H */
