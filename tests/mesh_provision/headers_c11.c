/* The public headers of the provisioning core and the PB-ADV bearer compile as C11, and
 * their records have the sizes of the formats they hold. */
#include "mesh_provision.h"
#include "provision_adv.h"

_Static_assert(sizeof(prov_capabilities_t) == PROV_CAPABILITIES_PARAM_SIZE, "capabilities");
_Static_assert(sizeof(prov_start_t) == PROV_START_PARAM_SIZE, "start");
_Static_assert(sizeof(prov_data_t) == PROV_DATA_SIZE + PROV_DATA_MIC_SIZE, "provisioning data");
_Static_assert(sizeof(prov_ctx_tmp_t) == 376, "procedure scratch");
_Static_assert(sizeof(prov_pdu_public_key_t) == PROV_PDU_SIZE_MAX, "largest PDU");
_Static_assert(sizeof(prov_cb_fail_t) == 2, "failure data");

uint8_t mesh_provision_c11_check(uint8_t *pdu, uint16_t len);

uint8_t mesh_provision_c11_check(uint8_t *pdu, uint16_t len)
{
    prov_cb_data_t data;
    data.prov_fail.fail_type = PROV_CB_FAIL_TYPE_BEARER_LOSS;
    data.prov_fail.bearer_type = 1;
    (void)data;
    pb_adv_receive(pdu, (uint8_t)len);
    return (uint8_t)prov_pdu_check(pdu, len, PROV_INVITE);
}
