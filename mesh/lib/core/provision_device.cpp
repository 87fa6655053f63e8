/*
 * Provisioning, device role: Invite, Capabilities, Start, Public Key, [Input Complete],
 * Confirmation, Random, Data and Complete from the unprovisioned device's side, and the
 * switch to a provisioned node.
 *
 * The procedure's state is prov_ctx (mesh_provision.h): fsm names the PDU awaited next
 * (0: idle, waiting for Invite); fsm_flag marks a local event the device waits for first
 * (with Input OOB: the acknowledgment of its Public Key before the user is asked).
 */
#include <string.h>

#include "mesh_beacon.h"
#include "mesh_flash.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "provision_adv.h"
#include "provision_device.h"

#define MM_ID MM_PROV

#include "provision_role.h"

/* Octets of the Provisioning Data: encrypted part and MIC. */
#define PROV_DATA_PDU_SIZE (1 + PROV_DATA_PARAM_SIZE)

/* Largest unicast address and largest 12-bit key index. */
#define PROV_UNICAST_ADDR_MAX 0x7FFF
#define PROV_KEY_INDEX_MAX    0x0FFF

static void device_new_key_pair_if_unprovisioned(void)
{
    if (mesh_node.node_state == UNPROV_DEVICE)
    {
        prov_ecc_key_gen();
    }
}

static uint8_t device_element_num(void)
{
    return (uint8_t)mesh_node.element_queue.count;
}

/* The own Confirmation: AES-CMAC over the own random and AuthValue. */
static bool device_confirmation_send(void)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    prov_pdu_confirmation_t pdu;
    pdu.type = PROV_CONFIRMATION;
    prov_confirmation_gen(pdu.confirmation, tmp->random, tmp->auth_value);
    bool ok = prov_send((uint8_t *)&pdu, sizeof(pdu));
    prov_ctx.fsm = PROV_RANDOM;
    return ok;
}

/* ---- handlers: each returns PROV_VALID or the error to answer with ---- */

static prov_result_t prov_handle_invite(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    attn_timer_start(0, param[0]);

    prov_ctx.prov_cap.element_num = device_element_num();
    uint32_t ret = prov_cap_check();
    if (ret != 0)
    {
        printw("prov_handle_invite: prov_cap_check failed, ret = %d", ret);
    }
    uint8_t pdu[1 + PROV_CAPABILITIES_PARAM_SIZE];
    pdu[0] = PROV_CAPABILITIES;
    prov_capabilities_build(pdu + 1, &prov_ctx.prov_cap);
    prov_send(pdu, sizeof(pdu));

    memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
    tmp->auth_value_flag = false;
    tmp->confirm_rx_flag = false;
    tmp->conf_inputs[PROV_CONF_INPUTS_INVITE_OFFSET] = param[0];
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_CAPABILITIES_OFFSET, pdu + 1,
           PROV_CAPABILITIES_PARAM_SIZE);
    prov_ctx.fsm = PROV_START;
    prov_ctx.fsm_flag = false;
    return PROV_VALID;
}

static prov_result_t prov_handle_start(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    memcpy(&tmp->prov_start, param, PROV_START_PARAM_SIZE);
    uint32_t ret = prov_start_check();
    if (ret != 0)
    {
        printw("prov_handle_start: prov_start_check failed, ret = %d", ret);
        return PROV_FAILED_INVALID_FORMAT;
    }
    prov_cb_data_t data;
    memset(&data, 0, sizeof(data));
    data.pprov_start = &tmp->prov_start;
    if (!prov_role_notify(PROV_CB_TYPE_START, data))
    {
        printw("prov_handle_start: fail, prov_start isn't accepted by the app!");
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_START_OFFSET, param, PROV_START_PARAM_SIZE);
    prov_ctx.fsm = PROV_PUBLIC_KEY;
    prov_ctx.fsm_flag = false;
    if (tmp->prov_start.public_key == PROV_START_OOB_PUBLIC_KEY)
    {
        /* The provisioner reads the device's key out of band: the key pair in the
         * context (the application may have set it) is used and not sent. */
        memset(&data, 0, sizeof(data));
        prov_role_notify(PROV_CB_TYPE_PUBLIC_KEY, data);
    }
    return PROV_VALID;
}

static prov_result_t prov_handle_public_key(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_ctx.fsm_flag = false;
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_PROV_KEY_OFFSET, param, PROV_PUBLIC_KEY_SIZE);

    /* A key equal to the own one is a reflection of it, not the provisioner's key. */
    if (prov_role_equal(param, tmp->public_key, PROV_PUBLIC_KEY_SIZE))
    {
        printw("prov_handle_public_key: fail, the provisioner's key is the own key");
        return PROV_FAILED_INVALID_FORMAT;
    }
    uint8_t peer_key[PROV_PUBLIC_KEY_SIZE];
    memcpy(peer_key, param, sizeof(peer_key));
    if (!prov_ecc_key_validate(peer_key))
    {
        return PROV_FAILED_INVALID_FORMAT;
    }

    if (tmp->prov_start.public_key == PROV_START_NO_OOB_PUBLIC_KEY)
    {
        prov_pdu_public_key_t pdu;
        pdu.type = PROV_PUBLIC_KEY;
        memcpy(pdu.public_key, tmp->public_key, PROV_PUBLIC_KEY_SIZE);
        prov_send((uint8_t *)&pdu, sizeof(pdu));
        if (tmp->prov_start.auth_method == PROV_AUTH_METHOD_INPUT_OOB)
        {
            /* The user is asked once the key has reached the provisioner. */
            prov_ctx.fsm = PROV_INPUT_COMPLETE;
            prov_ctx.fsm_flag = true;
        }
    }
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_DEV_KEY_OFFSET, tmp->public_key,
           PROV_PUBLIC_KEY_SIZE);

    if (!prov_ecdh_secret_gen(peer_key, tmp->private_key, tmp->ecdh_secrect))
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    prov_conf_keys_gen();

    if (tmp->prov_start.auth_method != PROV_AUTH_METHOD_NO_OOB && !prov_ctx.fsm_flag)
    {
        prov_cb_data_t data;
        memset(&data, 0, sizeof(data));
        data.pprov_start = &tmp->prov_start;
        prov_role_notify(PROV_CB_TYPE_AUTH_DATA, data);
    }
    return PROV_VALID;
}

static prov_result_t prov_handle_confirmation(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (tmp->confirm_rx_flag)
    {
        return PROV_FAILED_UNEXPECTED_PDU;
    }
    tmp->confirm_rx_flag = true;
    memcpy(tmp->conf, param, PROV_CONFIRMATION_SIZE);
    plt_rand(tmp->random, PROV_RANDOM_SIZE);
    if (tmp->prov_start.auth_method == PROV_AUTH_METHOD_NO_OOB || tmp->auth_value_flag)
    {
        device_confirmation_send();
    }
    else
    {
        printw("prov_handle_confirmation: confirmation is received before the auth value is set!");
    }
    return PROV_VALID;
}

static prov_result_t prov_handle_random(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    /* The own Confirmation sent back as the provisioner's would let a peer without the
     * AuthValue pass the check below. */
    uint8_t own[PROV_CONFIRMATION_SIZE];
    prov_confirmation_gen(own, tmp->random, tmp->auth_value);
    bool reflected = prov_role_equal(own, tmp->conf, PROV_CONFIRMATION_SIZE);
    if (reflected || !prov_confirmation_check(param))
    {
        return PROV_FAILED_CONFIRMATION_FAILED;
    }
    prov_pdu_random_t pdu;
    pdu.type = PROV_RANDOM;
    memcpy(pdu.random, tmp->random, PROV_RANDOM_SIZE);
    prov_send((uint8_t *)&pdu, sizeof(pdu));
    prov_data_keys_gen(param, tmp->random);
    prov_ctx.fsm = PROV_DATA;
    return PROV_VALID;
}

/* The node becomes a provisioned node with the received data (host order). */
static void device_provisioned(prov_data_t *pdata, const uint8_t *dev_key, bool over_gatt)
{
    uint8_t element_num = device_element_num();
    mesh_node_clear();

    mesh_node.dev_key_list[0].used = 1;
    mesh_node.dev_key_list[0].element_num = element_num;
    mesh_node.dev_key_list[0].unicast_addr = pdata->unicast_address;
    memcpy(mesh_node.dev_key_list[0].dev_key, dev_key, PROV_KEY_SIZE);
    uint16_t index = 0;
    mesh_flash_store(MESH_FLASH_PARAMS_DEV_KEY, &index);

    if (pdata->flags & PROV_DATA_FLAG_KR)
    {
        /* Key Refresh phase 2: the received key is the new one, in slot 1. */
        uint8_t zero[PROV_KEY_SIZE];
        memset(zero, 0, sizeof(zero));
        net_key_update(0, pdata->net_key_index, zero);
        net_key_update(0, pdata->net_key_index, pdata->net_key);
        net_key_refresh(0);
    }
    else
    {
        net_key_update(0, pdata->net_key_index, pdata->net_key);
    }
    mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &index);

    iv_index_set(pdata->iv_index);
    mesh_flash_store(MESH_FLASH_PARAMS_IV_INDEX, NULL);
    mesh_node.iv_update_flag = (pdata->flags & PROV_DATA_FLAG_IV_UPDATE) ? 1 : 0;
    iv_index_timer_start();
    mesh_node.iv_timer_count = 0;
    mesh_seq_clear();

    mesh_node.unicast_addr = pdata->unicast_address;
    mesh_node.node_state = PROV_NODE;
    mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, NULL);

    if (mesh_node.features.snb)
    {
        beacon_start();
    }
    else if (mesh_node.features.udb)
    {
        beacon_stop();
    }
    if (mesh_node.features.proxy == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_start();
    }
    else if (mesh_node.features.prov == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_stop();
    }
    if (over_gatt && mesh_node.features.proxy != MESH_FEATURE_UNSUPPORTED)
    {
        mesh_node.net_key_list[0].identity = 1;
        mesh_service_identity_adv_start();
    }
    printi("prov_handle_data: been provisioned with unicast addr = 0x%04x, NetKey index = 0x%06x, "
           "iv index = 0x%08x, flags = 0x%x",
           pdata->unicast_address, pdata->net_key_index, pdata->iv_index, pdata->flags);
}

static prov_result_t prov_handle_data(const uint8_t *param)
{
    /* Where the data goes: device key slot 0 and network key entry 0. */
    if (mesh_node.dev_key_list == NULL || mesh_node.dev_key_num == 0 ||
        mesh_node.net_key_list == NULL || mesh_node.net_key_num == 0)
    {
        printe("prov_handle_data: fail, no device key or network key entry");
        return PROV_FAILED_OUT_OF_RESOURCE;
    }
    prov_data_t data;
    memcpy(&data, param, sizeof(data));
    uint8_t dev_key[PROV_KEY_SIZE];
    if (!prov_data_crypto(dev_key, (uint8_t *)&data, false))
    {
        prov_role_wipe(dev_key, sizeof(dev_key));
        prov_role_wipe(&data, sizeof(data));
        return PROV_FAILED_DECRYPTION_FAILED;
    }
    prov_data_from_wire(&data);

    /* A primary address that is not unicast, elements running past the unicast range,
     * or a key index beyond 12 bits (bit 15 would mark friendship credentials) cannot be
     * taken. */
    uint8_t element_num = device_element_num();
    uint32_t last_addr = (uint32_t)data.unicast_address + (element_num ? element_num - 1u : 0u);
    if (data.unicast_address == 0 || last_addr > PROV_UNICAST_ADDR_MAX ||
        data.net_key_index > PROV_KEY_INDEX_MAX)
    {
        printw("prov_handle_data: fail, invalid data: unicast addr = 0x%04x, NetKey index = 0x%04x",
               data.unicast_address, data.net_key_index);
        prov_role_wipe(dev_key, sizeof(dev_key));
        prov_role_wipe(&data, sizeof(data));
        return PROV_FAILED_INVALID_DATA;
    }

    bool over_gatt = pb_adv_ctx[0].fsm != PB_ADV_LINK_STATE_OPENED;
    uint8_t complete = PROV_COMPLETE;
    prov_send(&complete, sizeof(complete));
    prov_ctx.fsm = 0;
    prov_free();

    device_provisioned(&data, dev_key, over_gatt);
    prov_role_wipe(dev_key, sizeof(dev_key));

    prov_cb_data_t cb;
    memset(&cb, 0, sizeof(cb));
    cb.pprov_data = &data;
    prov_role_notify(PROV_CB_TYPE_COMPLETE, cb);
    prov_role_wipe(&data, sizeof(data));
    return PROV_VALID;
}

/* ---- dispatch ---- */

static prov_result_t device_dispatch(uint8_t *pdata, uint16_t len)
{
    prov_result_t ret = prov_pdu_check(pdata, len, prov_ctx.fsm);
    if (ret != PROV_VALID)
    {
        return ret;
    }
    uint8_t type = prov_pdu_type_get(pdata);
    const uint8_t *param = pdata + 1;
    if (type == PROV_INVITE && mesh_node.node_state == PROV_NODE)
    {
        return PROV_FAILED_UNEXPECTED_PDU;
    }
    switch (type)
    {
    case PROV_INVITE:
    case PROV_START:
    case PROV_PUBLIC_KEY:
    case PROV_CONFIRMATION:
    case PROV_RANDOM:
    case PROV_DATA:
        break;
    default:
        /* Capabilities, Input Complete, Complete and Failed never come to a device. */
        return PROV_FAILED_UNEXPECTED_PDU;
    }
    if (prov_ctx.pctx_tmp == NULL)
    {
        /* The procedure's scratch could not be allocated. */
        return PROV_FAILED_OUT_OF_RESOURCE;
    }
    switch (type)
    {
    case PROV_INVITE:
        return prov_handle_invite(param);
    case PROV_START:
        return prov_handle_start(param);
    case PROV_PUBLIC_KEY:
        return prov_handle_public_key(param);
    case PROV_CONFIRMATION:
        return prov_handle_confirmation(param);
    case PROV_RANDOM:
        return prov_handle_random(param);
    default:
        return prov_handle_data(param);
    }
}

void device_receive(uint8_t *pdata, uint16_t len)
{
    prov_result_t ret = device_dispatch(pdata, len);
    if (ret == PROV_VALID)
    {
        return;
    }
    printw("device_receive: prov failed reason = %d!", ret);
    prov_pdu_failed_t failed;
    failed.type = PROV_FAILED;
    failed.err_code = (uint8_t)ret;
    prov_send((uint8_t *)&failed, sizeof(failed));
    device_new_key_pair_if_unprovisioned();
    prov_ctx.fsm = 0;
    prov_ctx.fsm_flag = false;
    prov_role_notify_fail(PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL, (uint8_t)ret);
}

void device_prov_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    switch (type)
    {
    case PB_GENERIC_CB_LINK_OPENED:
    case PB_GENERIC_CB_LINK_OPEN_FAILED:
        prov_role_notify_link(type);
        break;
    case PB_GENERIC_CB_LINK_CLOSED:
        prov_role_notify_link(type);
        prov_timer_stop();
        if (prov_ctx.fsm != 0)
        {
            device_new_key_pair_if_unprovisioned();
            prov_ctx.fsm = 0;
            prov_ctx.fsm_flag = false;
            prov_role_notify_fail(prov_role_close_fail_type(pbuffer, len), BEARER_TYPE_ADV);
        }
        break;
    case PB_GENERIC_CB_MSG_ACKED:
        if (prov_ctx.fsm == PROV_INPUT_COMPLETE && prov_ctx.fsm_flag && prov_ctx.pctx_tmp != NULL)
        {
            /* The own Public Key reached the provisioner: the user may enter the value. */
            prov_cb_data_t data;
            memset(&data, 0, sizeof(data));
            data.pprov_start = &prov_ctx.pctx_tmp->prov_start;
            prov_role_notify(PROV_CB_TYPE_AUTH_DATA, data);
        }
        break;
    case PB_GENERIC_CB_MSG:
        device_receive(pbuffer, len);
        break;
    default:
        break;
    }
}

/* ---- role entry points ---- */

void prov_init(void)
{
    if (mesh_node.node_state != UNPROV_DEVICE)
    {
        return;
    }
    pb_adv_init(device_prov_cb);
    pf_pb_gatt_cb = device_prov_cb;
    prov_allocate();
}

bool prov_auth_value_set(uint8_t *pvalue, uint8_t len)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (tmp == NULL || tmp->prov_start.auth_method == PROV_AUTH_METHOD_NO_OOB)
    {
        return false;
    }
    if (!(prov_ctx.fsm == PROV_INPUT_COMPLETE ||
          (prov_ctx.fsm == PROV_CONFIRMATION && !prov_ctx.fsm_flag)))
    {
        return false;
    }
    uint8_t len_max = tmp->prov_start.auth_method == PROV_AUTH_METHOD_STATIC_OOB
                          ? (uint8_t)PROV_AUTH_VALUE_SIZE
                          : tmp->prov_start.auth_size;
    if (len > len_max || (pvalue == NULL && len != 0))
    {
        return false;
    }
    memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
    prov_auth_value_place(prov_auth_value_type_get(&tmp->prov_start), pvalue, len);
    tmp->auth_value_flag = true;

    if (tmp->prov_start.auth_method == PROV_AUTH_METHOD_INPUT_OOB)
    {
        /* The user has entered the value the provisioner shows. */
        prov_pdu_input_complete_t pdu;
        pdu.type = PROV_INPUT_COMPLETE;
        prov_send((uint8_t *)&pdu, sizeof(pdu));
        prov_ctx.fsm = PROV_CONFIRMATION;
        prov_ctx.fsm_flag = false;
    }
    else if (tmp->confirm_rx_flag)
    {
        device_confirmation_send();
    }
    return true;
}

bool prov_disconnect(uint8_t reason)
{
    return prov_role_disconnect(reason);
}
