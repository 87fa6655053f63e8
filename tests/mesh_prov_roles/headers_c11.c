/* The public headers of the two provisioning roles compile as C11 (declarations only:
 * a program links one role). */
#include "provision_device.h"
#include "provision_provisioner.h"
#include "provision_role_links.h"

_Static_assert(PROV_ASSIGN_IDX_NONE == 0xFFFF, "no slot");

typedef void (*mesh_prov_roles_receive_pf)(uint8_t *pdata, uint16_t len);

bool mesh_prov_roles_c11_check(prov_bearer_cb_pf pf_cb, mesh_prov_roles_receive_pf pf_rx);

bool mesh_prov_roles_c11_check(prov_bearer_cb_pf pf_cb, mesh_prov_roles_receive_pf pf_rx)
{
    prov_start_t start = {PROV_START_FIPS_P256_ELLIPTIC_CURVE, PROV_START_NO_OOB_PUBLIC_KEY,
                          PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_PUSH, 1};
    return pf_cb != 0 && pf_rx != 0 && start.auth_size == 1;
}
