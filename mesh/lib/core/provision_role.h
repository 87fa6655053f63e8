/*
 * What the two provisioning roles do alike, compiled into each role (a firmware links
 * one of them): sending a Provisioning PDU on whichever bearer is open, closing that
 * bearer, and raising the application callback.
 *
 * Internal to the role modules; include it from a role's source file only, after
 * defining MM_ID.
 */
#ifndef PROVISION_ROLE_H
#define PROVISION_ROLE_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "bluetooth/gap/gap_le.h"
#include "mesh_bearer.h"
#include "mesh_provision.h"
#include "mesh_proxy_ctx.h"
#include "platform_diagnose.h"
#include "provision_adv.h"
#include "provision_role_links.h"

/* The GATT link of the provisioning service's proxy context, MESH_PROXY_LINK_INVALID
 * when no PB-GATT link exists. */
static inline uint8_t prov_role_gatt_link(void)
{
    if (prov_proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
    {
        return MESH_PROXY_LINK_INVALID;
    }
    return proxy_ctx_get_link(prov_proxy_ctx_id);
}

/* Raises the application callback, if one is registered; its result (only meaningful
 * for PROV_CB_TYPE_START) is true without a callback. */
static inline bool prov_role_notify(prov_cb_type_t type, prov_cb_data_t data)
{
    if (prov_ctx.pf_prov_cb == NULL)
    {
        return true;
    }
    return prov_ctx.pf_prov_cb(type, data);
}

static inline void prov_role_notify_link(prov_generic_cb_type_t type)
{
    prov_cb_data_t data;
    memset(&data, 0, sizeof(data));
    data.pb_generic_cb_type = type;
    prov_role_notify(PROV_CB_TYPE_PB_ADV_LINK_STATE, data);
}

/* detail: the bearer type of a bearer failure, the prov_result_t of an abnormal end. */
static inline void prov_role_notify_fail(prov_cb_fail_type_t fail_type, uint8_t detail)
{
    prov_cb_data_t data;
    memset(&data, 0, sizeof(data));
    data.prov_fail.fail_type = (uint8_t)fail_type;
    data.prov_fail.bearer_type = detail;
    prov_role_notify(PROV_CB_TYPE_FAIL, data);
}

/* The failure reported for a PB-ADV link closed in the middle of a procedure. */
static inline prov_cb_fail_type_t prov_role_close_fail_type(const uint8_t *pbuffer, uint16_t len)
{
    uint8_t reason =
        (pbuffer != NULL && len >= 1) ? pbuffer[0] : (uint8_t)PB_ADV_LINK_CLOSE_SUCCESS;
    switch (reason)
    {
    case PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT:
        return PROV_CB_FAIL_TYPE_BEARER_TIMEOUT;
    case PB_ADV_LINK_CLOSE_PROVISIONING_FAIL:
        return PROV_CB_FAIL_TYPE_BEARER_LOSS;
    default:
        return PROV_CB_FAIL_TYPE_BEARER_IDLE;
    }
}

/* Sends one Provisioning PDU: on the open PB-ADV link, else on the PB-GATT link. Every
 * PDU sent restarts the procedure timer. */
static inline bool prov_send(uint8_t *pdata, uint16_t len)
{
    prov_timer_restart();
    if (pb_adv_ctx[0].fsm == PB_ADV_LINK_STATE_OPENED)
    {
        return pb_adv_send(0, pdata, len);
    }
    if (prov_role_gatt_link() != MESH_PROXY_LINK_INVALID)
    {
        return prov_service_send(pdata, len);
    }
    printe("prov_send: fail, no bearer is exist!");
    return false;
}

/* Closes the provisioning bearer: the open PB-ADV link with reason, else the GATT
 * connection of the provisioning service. */
static inline bool prov_role_disconnect(uint8_t reason)
{
    if (pb_adv_ctx[0].fsm == PB_ADV_LINK_STATE_OPENED)
    {
        pb_adv_link_close(0, reason);
        prov_role_notify_link(PB_GENERIC_CB_LINK_CLOSED);
        return true;
    }
    uint8_t link = prov_role_gatt_link();
    if (link != MESH_PROXY_LINK_INVALID)
    {
        le_disconnect(link);
        return true;
    }
    printw("prov_disconnect: fail, no bearer is exist!");
    return false;
}

/* Wipes a buffer that held key material or plaintext provisioning data. */
static inline void prov_role_wipe(void *p, uint32_t len)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (len--)
    {
        *v++ = 0;
    }
}

/* Constant-time comparison of two values of len octets. */
static inline bool prov_role_equal(const uint8_t *a, const uint8_t *b, uint32_t len)
{
    uint8_t diff = 0;
    for (uint32_t i = 0; i < len; i++)
    {
        diff = (uint8_t)(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

#endif /* PROVISION_ROLE_H */
