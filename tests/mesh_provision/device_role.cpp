#include "device_role.h"

#include <cstring>

#include "mesh_node.h"
#include "platform_misc.h"
#include "provision_adv.h"

namespace device_role {

std::vector<Callback> callbacks;
std::vector<uint8_t> disconnects;
Bytes dev_key;
prov_data_t data;
bool provisioned = false;

namespace {

bool app_cb(prov_cb_type_t type, prov_cb_data_t cb_data)
{
    callbacks.push_back(Callback{type, cb_data});
    if (type == PROV_CB_TYPE_COMPLETE) {
        std::memcpy(&data, cb_data.pprov_data, sizeof(data));
        provisioned = true;
    }
    return true;
}

void notify(prov_cb_type_t type, prov_cb_data_t cb_data)
{
    if (prov_ctx.pf_prov_cb != nullptr)
        prov_ctx.pf_prov_cb(type, cb_data);
}

void notify_link(prov_generic_cb_type_t type)
{
    prov_cb_data_t d;
    std::memset(&d, 0, sizeof(d));
    d.pb_generic_cb_type = type;
    notify(PROV_CB_TYPE_PB_ADV_LINK_STATE, d);
}

void notify_fail(uint8_t fail_type, uint8_t detail)
{
    prov_cb_data_t d;
    std::memset(&d, 0, sizeof(d));
    d.prov_fail.fail_type = fail_type;
    d.prov_fail.bearer_type = detail;
    notify(PROV_CB_TYPE_FAIL, d);
}

bool prov_send(const uint8_t *pdu, uint16_t len)
{
    prov_timer_restart();
    if (pb_adv_ctx[0].fsm != PB_ADV_LINK_STATE_OPENED)
        return false;
    return pb_adv_send(0, const_cast<uint8_t *>(pdu), len);
}

void new_key_pair_if_unprovisioned()
{
    if (mesh_node.node_state == UNPROV_DEVICE)
        prov_ecc_key_gen();
}

prov_result_t handle_invite(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (mesh_node.node_state == PROV_NODE)
        return PROV_FAILED_UNEXPECTED_PDU;
    uint8_t pdu[1 + PROV_CAPABILITIES_PARAM_SIZE];
    pdu[0] = PROV_CAPABILITIES;
    prov_capabilities_build(pdu + 1, &prov_ctx.prov_cap);
    prov_send(pdu, sizeof(pdu));
    std::memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
    tmp->auth_value_flag = false;
    tmp->confirm_rx_flag = false;
    tmp->conf_inputs[PROV_CONF_INPUTS_INVITE_OFFSET] = param[0];
    std::memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_CAPABILITIES_OFFSET, pdu + 1,
                PROV_CAPABILITIES_PARAM_SIZE);
    prov_ctx.fsm = PROV_START;
    return PROV_VALID;
}

prov_result_t handle_start(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    std::memcpy(&tmp->prov_start, param, PROV_START_PARAM_SIZE);
    if (prov_start_check() != 0)
        return PROV_FAILED_INVALID_FORMAT;
    std::memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_START_OFFSET, param, PROV_START_PARAM_SIZE);
    prov_ctx.fsm = PROV_PUBLIC_KEY;
    prov_ctx.fsm_flag = false;
    return PROV_VALID;
}

prov_result_t handle_public_key(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_ctx.fsm_flag = false;
    std::memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_PROV_KEY_OFFSET, param, PROV_PUBLIC_KEY_SIZE);
    uint8_t peer_key[PROV_PUBLIC_KEY_SIZE];
    std::memcpy(peer_key, param, sizeof(peer_key));
    if (!prov_ecc_key_validate(peer_key))
        return PROV_FAILED_INVALID_FORMAT;
    uint8_t pdu[1 + PROV_PUBLIC_KEY_SIZE];
    pdu[0] = PROV_PUBLIC_KEY;
    std::memcpy(pdu + 1, tmp->public_key, PROV_PUBLIC_KEY_SIZE);
    prov_send(pdu, sizeof(pdu));
    std::memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_DEV_KEY_OFFSET, tmp->public_key,
                PROV_PUBLIC_KEY_SIZE);
    if (!prov_ecdh_secret_gen(peer_key, tmp->private_key, tmp->ecdh_secrect))
        return PROV_FAILED_UNEXPECTED_ERROR;
    prov_conf_keys_gen();
    return PROV_VALID;
}

prov_result_t handle_confirmation(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (tmp->confirm_rx_flag)
        return PROV_FAILED_UNEXPECTED_PDU;
    tmp->confirm_rx_flag = true;
    std::memcpy(tmp->conf, param, PROV_CONFIRMATION_SIZE);
    plt_rand(tmp->random, PROV_RANDOM_SIZE);
    uint8_t pdu[1 + PROV_CONFIRMATION_SIZE];
    pdu[0] = PROV_CONFIRMATION;
    prov_confirmation_gen(pdu + 1, tmp->random, tmp->auth_value);
    prov_send(pdu, sizeof(pdu));
    prov_ctx.fsm = PROV_RANDOM;
    return PROV_VALID;
}

prov_result_t handle_random(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (!prov_confirmation_check(param))
        return PROV_FAILED_CONFIRMATION_FAILED;
    uint8_t pdu[1 + PROV_RANDOM_SIZE];
    pdu[0] = PROV_RANDOM;
    std::memcpy(pdu + 1, tmp->random, PROV_RANDOM_SIZE);
    prov_send(pdu, sizeof(pdu));
    prov_data_keys_gen(param, tmp->random);
    prov_ctx.fsm = PROV_DATA;
    return PROV_VALID;
}

prov_result_t handle_data(const uint8_t *param)
{
    prov_data_t d;
    std::memcpy(&d, param, sizeof(d));
    uint8_t key[PROV_KEY_SIZE];
    if (!prov_data_crypto(key, reinterpret_cast<uint8_t *>(&d), false))
        return PROV_FAILED_DECRYPTION_FAILED;
    prov_data_from_wire(&d);
    const uint8_t complete = PROV_COMPLETE;
    prov_send(&complete, 1);
    prov_ctx.fsm = 0;
    prov_free();
    dev_key.assign(key, key + sizeof(key));
    prov_cb_data_t cb;
    std::memset(&cb, 0, sizeof(cb));
    cb.pprov_data = &d;
    notify(PROV_CB_TYPE_COMPLETE, cb);
    return PROV_VALID;
}

void device_receive(uint8_t *pdata, uint16_t len)
{
    prov_result_t ret = prov_pdu_check(pdata, len, prov_ctx.fsm);
    if (ret == PROV_VALID && prov_ctx.pctx_tmp == nullptr)
        ret = PROV_FAILED_OUT_OF_RESOURCE;
    if (ret == PROV_VALID) {
        const uint8_t *param = pdata + 1;
        switch (prov_pdu_type_get(pdata)) {
        case PROV_INVITE:
            ret = handle_invite(param);
            break;
        case PROV_START:
            ret = handle_start(param);
            break;
        case PROV_PUBLIC_KEY:
            ret = handle_public_key(param);
            break;
        case PROV_CONFIRMATION:
            ret = handle_confirmation(param);
            break;
        case PROV_RANDOM:
            ret = handle_random(param);
            break;
        case PROV_DATA:
            ret = handle_data(param);
            break;
        default:
            ret = PROV_FAILED_UNEXPECTED_PDU;
            break;
        }
    }
    if (ret != PROV_VALID) {
        const uint8_t failed[2] = {PROV_FAILED, static_cast<uint8_t>(ret)};
        prov_send(failed, sizeof(failed));
        new_key_pair_if_unprovisioned();
        prov_ctx.fsm = 0;
        notify_fail(PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL, static_cast<uint8_t>(ret));
    }
}

void device_prov_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    switch (type) {
    case PB_GENERIC_CB_LINK_OPENED:
    case PB_GENERIC_CB_LINK_OPEN_FAILED:
        notify_link(type);
        break;
    case PB_GENERIC_CB_LINK_CLOSED: {
        notify_link(type);
        prov_timer_stop();
        if (prov_ctx.fsm != 0) {
            new_key_pair_if_unprovisioned();
            prov_ctx.fsm = 0;
            uint8_t reason = pbuffer != nullptr && len == 1 ? pbuffer[0] : 0xFF;
            uint8_t fail_type = reason == PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT
                                    ? PROV_CB_FAIL_TYPE_BEARER_TIMEOUT
                                : reason == PB_ADV_LINK_CLOSE_PROVISIONING_FAIL
                                    ? PROV_CB_FAIL_TYPE_BEARER_LOSS
                                    : PROV_CB_FAIL_TYPE_BEARER_IDLE;
            notify_fail(fail_type, 1 /* BEARER_TYPE_ADV */);
        }
        break;
    }
    case PB_GENERIC_CB_MSG_ACKED:
        break;
    case PB_GENERIC_CB_MSG:
        device_receive(pbuffer, len);
        break;
    }
}

}  // namespace

void reset()
{
    callbacks.clear();
    disconnects.clear();
    dev_key.clear();
    std::memset(&data, 0, sizeof(data));
    provisioned = false;
    prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(app_cb), sizeof(prov_cb_pf));
}

std::vector<Callback> of(prov_cb_type_t type)
{
    std::vector<Callback> out;
    for (const auto &c : callbacks)
        if (c.type == type)
            out.push_back(c);
    return out;
}

}  // namespace device_role

extern "C" {

void prov_init(void)
{
    pb_adv_init(device_role::device_prov_cb);
    prov_allocate();
}

bool prov_disconnect(uint8_t reason)
{
    device_role::disconnects.push_back(reason);
    if (pb_adv_ctx[0].fsm != PB_ADV_LINK_STATE_OPENED)
        return false;
    pb_adv_link_close(0, reason);
    device_role::notify_link(PB_GENERIC_CB_LINK_CLOSED);
    return true;
}

bool prov_auth_value_set(uint8_t *pvalue, uint8_t len)
{
    (void)pvalue;
    (void)len;
    return false;
}

}  // extern "C"
