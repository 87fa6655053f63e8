/*
 * Provisioning, provisioner role: Invite, Capabilities, Start, Public Key, [Input
 * Complete], Confirmation, Random, Data and Complete from the provisioner's side, and the
 * choice of the new device's key slot and unicast address.
 *
 * The procedure's state is prov_ctx (mesh_provision.h): fsm names the PDU awaited next;
 * fsm_flag marks a local event that comes first (the acknowledgment of the own Start,
 * the own Confirmation still to be sent).
 */
#include <string.h>

#include "mesh_flash.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "provision_adv.h"
#include "provision_provisioner.h"

#define MM_ID MM_PROV

#include "provision_role.h"

uint16_t assign_net_key_index = 0;
int16_t assign_idx = 0;
uint16_t assign_addr = 0x0001;

static bool provisioner_oob_public_key(void)
{
    return prov_ctx.pctx_tmp->prov_start.public_key == PROV_START_OOB_PUBLIC_KEY;
}

static uint8_t provisioner_auth_method(void)
{
    return prov_ctx.pctx_tmp->prov_start.auth_method;
}

static void provisioner_notify_start(prov_cb_type_t type)
{
    prov_cb_data_t data;
    memset(&data, 0, sizeof(data));
    if (type == PROV_CB_TYPE_AUTH_DATA)
    {
        data.pprov_start = &prov_ctx.pctx_tmp->prov_start;
    }
    prov_role_notify(type, data);
}

/* Ends the procedure after an error: no Failed PDU, the application told, the link
 * closed. */
static void provisioner_fail(uint8_t type, prov_result_t ret)
{
    printw("provisioner_receive: failed, type = %d, reason = %d!", type, ret);
    prov_timer_stop();
    prov_ctx.fsm = 0;
    prov_ctx.fsm_flag = false;
    prov_role_notify_fail(PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL, (uint8_t)ret);
    prov_disconnect(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
}

/* ---- slot and address ---- */

uint16_t prov_assign(int16_t idx, uint16_t addr)
{
    dev_key_t *list = mesh_node.dev_key_list;
    uint16_t num = list != NULL ? mesh_node.dev_key_num : 0;
    if (addr != 0)
    {
        assign_addr = addr;
    }
    else
    {
        for (uint16_t i = 0; i < num; i++)
        {
            if (list[i].used && list[i].element_num != 0)
            {
                uint32_t next = (uint32_t)list[i].unicast_addr + list[i].element_num;
                if (next > assign_addr)
                {
                    assign_addr = (uint16_t)next;
                }
            }
        }
    }
    if (num == 0)
    {
        printe("prov_assign: fail, no device key entry");
        return PROV_ASSIGN_IDX_NONE;
    }

    uint16_t slot = num;
    if (idx >= 0 && (uint16_t)idx < num)
    {
        slot = (uint16_t)idx;
    }
    else
    {
        for (uint16_t i = 0; i < num; i++)
        {
            if (!list[i].used || list[i].element_num == 0)
            {
                slot = i;
                break;
            }
        }
        if (slot == num)
        {
            /* Every slot is taken: the device with the lowest address gives way. */
            slot = 0;
            for (uint16_t i = 1; i < num; i++)
            {
                if (list[i].unicast_addr < list[slot].unicast_addr)
                {
                    slot = i;
                }
            }
        }
    }
    list[slot].used = 1;
    list[slot].unicast_addr = assign_addr;
    list[slot].element_num = 0;
    assign_idx = (int16_t)slot;
    return slot;
}

/* ---- sending ---- */

static void provisioner_confirmation_send(void)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    plt_rand(tmp->random, PROV_RANDOM_SIZE);
    prov_pdu_confirmation_t pdu;
    pdu.type = PROV_CONFIRMATION;
    prov_confirmation_gen(pdu.confirmation, tmp->random, tmp->auth_value);
    prov_ctx.fsm_flag = false;
    prov_send((uint8_t *)&pdu, sizeof(pdu));
}

static prov_result_t prov_send_prov_data(void)
{
    if (prov_ctx.fsm != PROV_RANDOM)
    {
        return PROV_FAILED_UNEXPECTED_PDU;
    }
    if (assign_idx < 0)
    {
        prov_assign(-1, 0);
    }
    if (assign_idx < 0 || (uint16_t)assign_idx >= mesh_node.dev_key_num ||
        mesh_node.dev_key_list == NULL)
    {
        return PROV_FAILED_OUT_OF_RESOURCE;
    }
    if (mesh_node.net_key_list == NULL || assign_net_key_index >= mesh_node.net_key_num)
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    net_key_list_t *entry = &mesh_node.net_key_list[assign_net_key_index];
    uint8_t loop = key_state_to_tx_loop(entry->key_state);
    if (loop >= 2 || entry->pnet_key[loop] == NULL)
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }

    prov_pdu_data_t pdu;
    pdu.type = PROV_DATA;
    memcpy(pdu.data.net_key, entry->pnet_key[loop]->net_key, PROV_KEY_SIZE);
    pdu.data.net_key_index = entry->net_key_index_g;
    pdu.data.flags =
        (uint8_t)((key_state_to_key_refresh_flag(entry->key_state) ? PROV_DATA_FLAG_KR : 0) |
                  (mesh_node.iv_update_flag ? PROV_DATA_FLAG_IV_UPDATE : 0));
    pdu.data.iv_index = mesh_node.iv_index;
    pdu.data.unicast_address = assign_addr;
    prov_data_to_wire(&pdu.data);
    bool ok =
        prov_data_crypto(mesh_node.dev_key_list[assign_idx].dev_key, (uint8_t *)&pdu.data, true);
    if (!ok)
    {
        prov_role_wipe(&pdu, sizeof(pdu));
        return PROV_FAILED_DECRYPTION_FAILED;
    }
    prov_send((uint8_t *)&pdu, sizeof(pdu));
    prov_ctx.fsm = PROV_COMPLETE;
    return PROV_VALID;
}

/* ---- handlers ---- */

static prov_result_t prov_handle_capabilities(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    prov_capabilities_parse(&prov_ctx.prov_cap, param);
    uint32_t ret = prov_cap_check();
    if (ret != 0)
    {
        printw("prov_handle_capabilities: prov_cap_check failed, ret = %d", ret);
    }
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_CAPABILITIES_OFFSET, param,
           PROV_CAPABILITIES_PARAM_SIZE);
    prov_ctx.fsm = PROV_START;
    prov_cb_data_t data;
    memset(&data, 0, sizeof(data));
    data.pprov_capabilities = &prov_ctx.prov_cap;
    prov_role_notify(PROV_CB_TYPE_PATH_CHOOSE, data);
    return PROV_VALID;
}

static prov_result_t prov_handle_public_key(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_DEV_KEY_OFFSET, param, PROV_PUBLIC_KEY_SIZE);
    /* A key equal to the own one is a reflection of it, not the device's key. */
    if (prov_role_equal(param, tmp->public_key, PROV_PUBLIC_KEY_SIZE))
    {
        printw("prov_handle_public_key: fail, the device's key is the own key");
        return PROV_FAILED_INVALID_FORMAT;
    }
    uint8_t peer_key[PROV_PUBLIC_KEY_SIZE];
    memcpy(peer_key, param, sizeof(peer_key));
    if (!prov_ecc_key_validate(peer_key))
    {
        return PROV_FAILED_INVALID_FORMAT;
    }
    if (!prov_ecdh_secret_gen(peer_key, tmp->private_key, tmp->ecdh_secrect))
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    prov_conf_keys_gen();

    if (provisioner_auth_method() == PROV_AUTH_METHOD_INPUT_OOB)
    {
        /* The application shows a value for the user to enter on the device. */
        prov_ctx.fsm = PROV_INPUT_COMPLETE;
        provisioner_notify_start(PROV_CB_TYPE_AUTH_DATA);
        return PROV_VALID;
    }
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_ctx.fsm_flag = true;
    if (provisioner_auth_method() == PROV_AUTH_METHOD_NO_OOB)
    {
        prov_auth_value_set(NULL, 0);
    }
    else
    {
        provisioner_notify_start(PROV_CB_TYPE_AUTH_DATA);
    }
    return PROV_VALID;
}

static prov_result_t prov_handle_input_complete(void)
{
    /* The own Confirmation, with the value shown to the user, is still to be sent. */
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_ctx.fsm_flag = true;
    prov_auth_value_set(NULL, 0);
    return PROV_VALID;
}

static prov_result_t prov_handle_confirmation(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    memcpy(tmp->conf, param, PROV_CONFIRMATION_SIZE);
    /* The own Confirmation sent back as the device's would pass the check of the own
     * Random sent back as the device's, without the AuthValue. */
    uint8_t own[PROV_CONFIRMATION_SIZE];
    prov_confirmation_gen(own, tmp->random, tmp->auth_value);
    if (prov_role_equal(own, tmp->conf, PROV_CONFIRMATION_SIZE))
    {
        printw("prov_handle_confirmation: fail, the device's confirmation is the own one");
        return PROV_FAILED_CONFIRMATION_FAILED;
    }
    prov_pdu_random_t pdu;
    pdu.type = PROV_RANDOM;
    memcpy(pdu.random, tmp->random, PROV_RANDOM_SIZE);
    prov_send((uint8_t *)&pdu, sizeof(pdu));
    prov_ctx.fsm = PROV_RANDOM;
    prov_ctx.fsm_flag = false;
    return PROV_VALID;
}

static prov_result_t prov_handle_random(const uint8_t *param)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    prov_data_keys_gen(tmp->random, param);
    if (!prov_confirmation_check(param))
    {
        return PROV_FAILED_CONFIRMATION_FAILED;
    }
    return prov_send_prov_data();
}

static prov_result_t prov_handle_complete(void)
{
    uint8_t element_num = prov_ctx.prov_cap.element_num;
    if (assign_idx >= 0 && (uint16_t)assign_idx < mesh_node.dev_key_num &&
        mesh_node.dev_key_list != NULL)
    {
        mesh_node.dev_key_list[assign_idx].element_num = element_num;
        uint16_t index = (uint16_t)assign_idx;
        mesh_flash_store(MESH_FLASH_PARAMS_DEV_KEY, &index);
    }
    prov_ctx.fsm = 0;
    prov_ctx.fsm_flag = false;
    prov_timer_stop();
    printi("prov_handle_complete: Success to provision a new device with unicast address = 0x%04x "
           "!!!",
           assign_addr);

    prov_data_t data;
    memset(&data, 0, sizeof(data));
    if (mesh_node.net_key_list != NULL && assign_net_key_index < mesh_node.net_key_num)
    {
        data.net_key_index = mesh_node.net_key_list[assign_net_key_index].net_key_index_g;
    }
    data.unicast_address = assign_addr;
    prov_cb_data_t cb;
    memset(&cb, 0, sizeof(cb));
    cb.pprov_data = &data;
    prov_role_notify(PROV_CB_TYPE_COMPLETE, cb);
    return PROV_VALID;
}

/* ---- dispatch ---- */

/* PROV_VALID, or the error that ends the procedure. */
static prov_result_t provisioner_dispatch(uint8_t *pdata, uint16_t len)
{
    if (pdata == NULL || len == 0)
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    uint8_t type = prov_pdu_type_get(pdata);
    if (type != PROV_FAILED)
    {
        if (type > PROV_PDU_TYPE_MAX)
        {
            return PROV_FAILED_INVALID_PDU;
        }
        if (type != prov_ctx.fsm)
        {
            return PROV_FAILED_UNEXPECTED_PDU;
        }
    }
    switch (type)
    {
    case PROV_INVITE:
    case PROV_START:
    case PROV_DATA:
        return PROV_FAILED_UNEXPECTED_PDU;
    case PROV_PUBLIC_KEY:
    case PROV_CONFIRMATION:
    case PROV_RANDOM:
        if (prov_ctx.fsm_flag)
        {
            return PROV_FAILED_UNEXPECTED_PDU;
        }
        break;
    default:
        break;
    }
    if (len - 1 != prov_pdu_param_size(type))
    {
        return PROV_FAILED_INVALID_FORMAT;
    }
    const uint8_t *param = pdata + 1;
    if (type == PROV_FAILED)
    {
        /* The device's error ends the procedure; code 0 is no error. */
        return (prov_result_t)param[0];
    }
    if (prov_ctx.pctx_tmp == NULL)
    {
        /* The procedure's scratch could not be allocated. */
        return PROV_FAILED_OUT_OF_RESOURCE;
    }
    switch (type)
    {
    case PROV_CAPABILITIES:
        return prov_handle_capabilities(param);
    case PROV_PUBLIC_KEY:
        return prov_handle_public_key(param);
    case PROV_INPUT_COMPLETE:
        return prov_handle_input_complete();
    case PROV_CONFIRMATION:
        return prov_handle_confirmation(param);
    case PROV_RANDOM:
        return prov_handle_random(param);
    default:
        return prov_handle_complete();
    }
}

void provisioner_receive(uint8_t *pdata, uint16_t len)
{
    prov_result_t ret = provisioner_dispatch(pdata, len);
    if (ret != PROV_VALID)
    {
        provisioner_fail((pdata != NULL && len != 0) ? prov_pdu_type_get(pdata) : 0xFF, ret);
    }
}

void provisioner_prov_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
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
            /* Back to idle even without a callback, so that the next Invite can go. */
            prov_ctx.fsm = 0;
            prov_ctx.fsm_flag = false;
            prov_role_notify_fail(prov_role_close_fail_type(pbuffer, len), BEARER_TYPE_ADV);
        }
        break;
    case PB_GENERIC_CB_MSG_ACKED:
        if (prov_ctx.pctx_tmp == NULL)
        {
            break;
        }
        if (prov_ctx.fsm == PROV_PUBLIC_KEY && prov_ctx.fsm_flag)
        {
            /* The Start is acknowledged: the own Public Key follows. */
            prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
            prov_pdu_public_key_t pdu;
            pdu.type = PROV_PUBLIC_KEY;
            memcpy(pdu.public_key, tmp->public_key, PROV_PUBLIC_KEY_SIZE);
            prov_send((uint8_t *)&pdu, sizeof(pdu));
            memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_PROV_KEY_OFFSET, tmp->public_key,
                   PROV_PUBLIC_KEY_SIZE);
            if (!provisioner_oob_public_key())
            {
                prov_ctx.fsm_flag = false;
            }
            else if (provisioner_auth_method() == PROV_AUTH_METHOD_INPUT_OOB)
            {
                prov_ctx.fsm = PROV_INPUT_COMPLETE;
                prov_ctx.fsm_flag = false;
                provisioner_notify_start(PROV_CB_TYPE_PUBLIC_KEY);
            }
            else
            {
                prov_ctx.fsm = PROV_CONFIRMATION;
                prov_ctx.fsm_flag = true;
            }
        }
        else if (prov_ctx.fsm == PROV_CONFIRMATION && prov_ctx.fsm_flag &&
                 provisioner_oob_public_key() &&
                 provisioner_auth_method() != PROV_AUTH_METHOD_INPUT_OOB)
        {
            /* The own Public Key is acknowledged: the device's comes out of band. */
            provisioner_notify_start(PROV_CB_TYPE_PUBLIC_KEY);
        }
        break;
    case PB_GENERIC_CB_MSG:
        provisioner_receive(pbuffer, len);
        break;
    default:
        break;
    }
}

/* ---- application calls ---- */

bool prov_invite(uint8_t attn_dur)
{
    if (prov_ctx.fsm != 0)
    {
        printw("prov_invite: current busy, fsm = %d", prov_ctx.fsm);
        return false;
    }
    if (prov_ctx.pctx_tmp == NULL)
    {
        printe("prov_invite: fail, no procedure context");
        return false;
    }
    /* Every procedure has its own key pair. */
    prov_ecc_key_gen();
    assign_idx = -1;
    prov_pdu_invite_t pdu;
    pdu.type = PROV_INVITE;
    pdu.attn_dur = attn_dur;
    if (!prov_send((uint8_t *)&pdu, sizeof(pdu)))
    {
        printw("prov_invite: fail due to no bearer");
        return false;
    }
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    tmp->conf_inputs[PROV_CONF_INPUTS_INVITE_OFFSET] = attn_dur;
    memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
    prov_ctx.fsm = PROV_CAPABILITIES;
    prov_ctx.fsm_flag = false;
    return true;
}

bool prov_path_choose(prov_start_t *pprov_start)
{
    if (prov_ctx.fsm != PROV_START || prov_ctx.pctx_tmp == NULL || pprov_start == NULL)
    {
        return false;
    }
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    memcpy(&tmp->prov_start, pprov_start, sizeof(prov_start_t));
    uint32_t ret = prov_start_check();
    if (ret != 0)
    {
        printw("prov_path_choose: prov_start_check failed, ret = %d", ret);
        return false;
    }
    prov_pdu_start_t pdu;
    pdu.type = PROV_START;
    memcpy(&pdu.start, pprov_start, sizeof(prov_start_t));
    prov_send((uint8_t *)&pdu, sizeof(pdu));
    prov_ctx.fsm = PROV_PUBLIC_KEY;
    prov_ctx.fsm_flag = true;
    memcpy(tmp->conf_inputs + PROV_CONF_INPUTS_START_OFFSET, pprov_start, PROV_START_PARAM_SIZE);
    return true;
}

bool prov_device_public_key_set(uint8_t *public_key)
{
    if (public_key == NULL || prov_ctx.pctx_tmp == NULL ||
        !(prov_ctx.fsm == PROV_INPUT_COMPLETE || prov_ctx.fsm == PROV_CONFIRMATION) ||
        !provisioner_oob_public_key())
    {
        return false;
    }
    prov_result_t ret = prov_handle_public_key(public_key);
    if (ret != PROV_VALID)
    {
        provisioner_fail(PROV_PUBLIC_KEY, ret);
    }
    return true;
}

bool prov_auth_value_set(uint8_t *pvalue, uint8_t len)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (tmp == NULL || !(prov_ctx.fsm == PROV_INPUT_COMPLETE || prov_ctx.fsm == PROV_CONFIRMATION))
    {
        return false;
    }
    if (prov_ctx.fsm == PROV_CONFIRMATION && !prov_ctx.fsm_flag)
    {
        /* The own Confirmation is out: its random and AuthValue stay as they were. */
        return false;
    }
    if (pvalue == NULL && len != 0)
    {
        return false;
    }
    prov_start_t *start = &tmp->prov_start;
    prov_auth_value_type_t value_type = prov_auth_value_type_get(start);
    switch (start->auth_method)
    {
    case PROV_AUTH_METHOD_NO_OOB:
        if (len != 0)
        {
            return false;
        }
        break;
    case PROV_AUTH_METHOD_STATIC_OOB:
        if (len > PROV_AUTH_VALUE_SIZE)
        {
            return false;
        }
        memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
        prov_auth_value_place(value_type, pvalue, len);
        break;
    case PROV_AUTH_METHOD_OUTPUT_OOB:
        if (len > start->auth_size)
        {
            return false;
        }
        memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
        prov_auth_value_place(value_type, pvalue, len);
        break;
    default:
        if (prov_ctx.fsm == PROV_INPUT_COMPLETE)
        {
            /* Kept until the device reports the user's input. */
            if (len > start->auth_size)
            {
                return false;
            }
            memset(tmp->auth_value, 0, sizeof(tmp->auth_value));
            prov_auth_value_place(value_type, pvalue, len);
            return true;
        }
        break;
    }
    if (prov_ctx.fsm == PROV_CONFIRMATION)
    {
        provisioner_confirmation_send();
    }
    return true;
}

bool prov_reject(void)
{
    printw("prov_reject: stop prov by app due to some reason, fsm = %d!", prov_ctx.fsm);
    if (prov_ctx.fsm == 0)
    {
        return false;
    }
    prov_timer_stop();
    prov_ctx.fsm = 0;
    prov_ctx.fsm_flag = false;
    prov_disconnect(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    return true;
}

bool prov_unprovisioning(void)
{
    return false;
}

/* ---- role entry points ---- */

void prov_init(void)
{
    pb_adv_init(provisioner_prov_cb);
    pf_pb_gatt_cb = provisioner_prov_cb;
    prov_allocate();
}

bool prov_disconnect(uint8_t reason)
{
    return prov_role_disconnect(reason);
}
