/* The device image's application: accepts the Start, puts its printed key pair in place
 * when the provisioner reads it out of band, gives its value when asked. */
#include <vector>

#include "host_rtos.h"
#include "pair_role.h"
#include "provision_device.h"

uint8_t pair_role()
{
    return PAIR_ROLE_DEVICE;
}

int pair_role_configure(const pair_setup_t *setup)
{
    (void)setup;
    return 0;
}

bool pair_role_app(prov_cb_type_t type, prov_cb_data_t data)
{
    (void)data;
    switch (type) {
    case PROV_CB_TYPE_PUBLIC_KEY:
        if (pair_app.oob) {
            prov_params_set(PROV_PARAMS_PRIVATE_KEY, pair_app.oob_priv, 32);
            prov_params_set(PROV_PARAMS_PUBLIC_KEY, pair_app.oob_pub, 64);
        }
        break;
    case PROV_CB_TYPE_AUTH_DATA:
        if (pair_app.answer) {
            /* The output shows at once; typed input takes the user a moment. */
            const uint64_t delay = data.pprov_start->auth_method == PROV_AUTH_METHOD_INPUT_OOB ? 2000 : 0;
            host_rtos::schedule_after(host_rtos::ms(delay), [] {
                std::vector<uint8_t> v = pair_app.auth;
                prov_auth_value_set(v.data(), static_cast<uint8_t>(v.size()));
            });
        }
        break;
    default:
        break;
    }
    return true;
}

extern "C" int pair_role_open_link(const uint8_t uuid[16])
{
    (void)uuid;
    return -1;
}

extern "C" int pair_role_dev_key_of(uint16_t addr, uint8_t out[16])
{
    (void)addr;
    (void)out;
    return -1;
}
