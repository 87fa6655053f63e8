/* Every public header of the BLE host stack interface and of lekit compiles as C11. */
#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap.h"
#include "bluetooth/gap/gap_bond_le.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bluetooth/gap/upperstack_config.h"
#include "gap_config.h"
#include "gap_credit_based_conn.h"
#include "gap_ext_adv.h"
#include "gap_ext_scan.h"
#include "gap_vendor_cmd.h"
#include "lekit.h"
#include "lekit_customer.h"
#include "lekit_handlers.h"
#include "lekit_patch.h"

/* The layout checks in the headers run at compile time; this gives the object a use. */
int lekit_headers_c11_record_sizes(void)
{
    return (int)(sizeof(T_OTP_UPPERSTACK) + sizeof(T_GAP_VENDOR_PRIORITY_PARAM) +
                 sizeof(T_LE_KEY_ENTRY) + sizeof(T_LE_EXT_ADV) + sizeof(T_LE_CHANN) +
                 sizeof(T_GAP_LE_EXT_SCAN_PARAM) + sizeof(T_LE_COC_DATA) + GAP_SEC_LEVEL_SC_AUTHEN);
}
