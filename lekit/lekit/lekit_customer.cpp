/*
 * lekit_customer: per-link overrides of host stack behaviour.
 */
#include "lekit_customer.h"

#include "bluetooth/gap/gap_le.h"
#include "lekit_log.h"

extern "C" T_GAP_CAUSE gap_customer_set_att_mtu_size(uint8_t conn_id, uint16_t att_mtu_size)
{
    if (att_mtu_size < GAP_CUSTOMER_ATT_MTU_MIN || att_mtu_size > GAP_CUSTOMER_ATT_MTU_MAX)
    {
        LEKIT_PRINT_ERROR("gap_customer_set_att_mtu_size: param error 0x%x", att_mtu_size);
        return GAP_CAUSE_INVALID_PARAM;
    }
    if (!le_link_check_conn_id_internal(__func__, conn_id))
        return GAP_CAUSE_NON_CONN;
    gap_link_table[conn_id].mtu_size = att_mtu_size;
    return GAP_CAUSE_SUCCESS;
}
