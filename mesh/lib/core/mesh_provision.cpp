/*
 * Provisioning core: the context, its parameters, the Provisioning PDUs and the checks
 * of Capabilities and Start. Nothing here reaches outside the node record, so the node
 * lifecycle can read the context without taking the procedure's machinery along.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_provision.h"
#include "platform_diagnose.h"

#define MM_ID MM_PROV

static_assert(sizeof(prov_capabilities_t) == PROV_CAPABILITIES_PARAM_SIZE, "capabilities record");
static_assert(sizeof(prov_start_t) == PROV_START_PARAM_SIZE, "start record");
static_assert(sizeof(prov_data_t) == PROV_DATA_PARAM_SIZE, "provisioning data record");
static_assert(sizeof(prov_ctx_tmp_t) == 376, "procedure scratch");
static_assert(sizeof(prov_pdu_capabilities_t) == 1 + PROV_CAPABILITIES_PARAM_SIZE, "PDU");
static_assert(sizeof(prov_pdu_start_t) == 1 + PROV_START_PARAM_SIZE, "PDU");
static_assert(sizeof(prov_pdu_data_t) == 1 + PROV_DATA_PARAM_SIZE, "PDU");
static_assert(sizeof(prov_cb_fail_t) == 2, "failure data");

prov_ctx_t prov_ctx;

/* ---- parameters ---- */

bool prov_params_set(prov_params_t params, void *pvalue, uint16_t len)
{
    if (pvalue == NULL)
    {
        return false;
    }
    switch (params)
    {
    case PROV_PARAMS_CAPABILITIES:
        if (len != sizeof(prov_capabilities_t))
        {
            return false;
        }
        memcpy(&prov_ctx.prov_cap, pvalue, sizeof(prov_capabilities_t));
        return true;
    case PROV_PARAMS_OOB_INFO:
        if (len != sizeof(mesh_node.oob_info))
        {
            return false;
        }
        memcpy(&mesh_node.oob_info, pvalue, sizeof(mesh_node.oob_info));
        return true;
    case PROV_PARAMS_CALLBACK_FUN:
        /* The value is the function itself; its size is 4 on the chip. */
        if (len != 4 && len != sizeof(prov_cb_pf))
        {
            return false;
        }
        prov_ctx.pf_prov_cb = (prov_cb_pf)pvalue;
        return true;
    case PROV_PARAMS_PUBLIC_KEY:
        if (len != PROV_PUBLIC_KEY_SIZE || prov_ctx.pctx_tmp == NULL)
        {
            return false;
        }
        memcpy(prov_ctx.pctx_tmp->public_key, pvalue, PROV_PUBLIC_KEY_SIZE);
        return true;
    case PROV_PARAMS_PRIVATE_KEY:
        if (len != PROV_PRIVATE_KEY_SIZE || prov_ctx.pctx_tmp == NULL)
        {
            return false;
        }
        memcpy(prov_ctx.pctx_tmp->private_key, pvalue, PROV_PRIVATE_KEY_SIZE);
        return true;
    default:
        return false;
    }
}

bool prov_params_get(prov_params_t params, void *pvalue, uint16_t len)
{
    if (pvalue == NULL || prov_ctx.pctx_tmp == NULL)
    {
        return false;
    }
    switch (params)
    {
    case PROV_PARAMS_PUBLIC_KEY:
        if (len != PROV_PUBLIC_KEY_SIZE)
        {
            return false;
        }
        memcpy(pvalue, prov_ctx.pctx_tmp->public_key, PROV_PUBLIC_KEY_SIZE);
        return true;
    case PROV_PARAMS_PRIVATE_KEY:
        if (len != PROV_PRIVATE_KEY_SIZE)
        {
            return false;
        }
        memcpy(pvalue, prov_ctx.pctx_tmp->private_key, PROV_PRIVATE_KEY_SIZE);
        return true;
    default:
        return false;
    }
}

bool prov_conf_key_get(uint8_t *conf_key)
{
    if (conf_key == NULL || prov_ctx.pctx_tmp == NULL)
    {
        return false;
    }
    memcpy(conf_key, prov_ctx.pctx_tmp->conf_key, PROV_KEY_SIZE);
    return true;
}

/* ---- PDUs ---- */

/* Parameter octets by type. */
static const uint8_t prov_pdu_param_sizes[PROV_PDU_TYPE_MAX + 1] = {
    PROV_INVITE_PARAM_SIZE,     PROV_CAPABILITIES_PARAM_SIZE,   PROV_START_PARAM_SIZE,
    PROV_PUBLIC_KEY_PARAM_SIZE, PROV_INPUT_COMPLETE_PARAM_SIZE, PROV_CONFIRMATION_PARAM_SIZE,
    PROV_RANDOM_PARAM_SIZE,     PROV_DATA_PARAM_SIZE,           PROV_COMPLETE_PARAM_SIZE,
    PROV_FAILED_PARAM_SIZE};

uint8_t prov_pdu_type_get(const uint8_t *pdata)
{
    return (uint8_t)(pdata[0] & PROV_PDU_TYPE_MASK);
}

int prov_pdu_param_size(uint8_t type)
{
    if (type > PROV_PDU_TYPE_MAX)
    {
        return -1;
    }
    return prov_pdu_param_sizes[type];
}

prov_result_t prov_pdu_check(const uint8_t *pdata, uint16_t len, uint8_t expected_type)
{
    if (pdata == NULL || len == 0)
    {
        return PROV_FAILED_UNEXPECTED_ERROR;
    }
    uint8_t type = prov_pdu_type_get(pdata);
    if (type > PROV_PDU_TYPE_MAX)
    {
        return PROV_FAILED_INVALID_PDU;
    }
    if (type != expected_type)
    {
        return PROV_FAILED_UNEXPECTED_PDU;
    }
    if (len - 1 != prov_pdu_param_sizes[type])
    {
        return PROV_FAILED_INVALID_FORMAT;
    }
    return PROV_VALID;
}

static uint16_t get_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void prov_capabilities_parse(prov_capabilities_t *pcap, const uint8_t *param)
{
    prov_capabilities_t cap;
    cap.element_num = param[0];
    cap.algorithm = get_be16(&param[1]);
    cap.public_key = param[3];
    cap.static_oob = param[4];
    cap.output_oob_size = param[5];
    cap.output_oob_action = get_be16(&param[6]);
    cap.input_oob_size = param[8];
    cap.input_oob_action = get_be16(&param[9]);
    memcpy(pcap, &cap, sizeof(cap));
}

void prov_capabilities_build(uint8_t *param, const prov_capabilities_t *pcap)
{
    prov_capabilities_t cap;
    memcpy(&cap, pcap, sizeof(cap));
    param[0] = cap.element_num;
    put_be16(&param[1], cap.algorithm);
    param[3] = cap.public_key;
    param[4] = cap.static_oob;
    param[5] = cap.output_oob_size;
    put_be16(&param[6], cap.output_oob_action);
    param[8] = cap.input_oob_size;
    put_be16(&param[9], cap.input_oob_action);
}

/* Offsets of the multi-octet fields in the Provisioning Data. */
#define PROV_DATA_KEY_INDEX_OFFSET 16
#define PROV_DATA_IV_INDEX_OFFSET  19
#define PROV_DATA_ADDR_OFFSET      23

void prov_data_from_wire(prov_data_t *pdata)
{
    const uint8_t *p = (const uint8_t *)pdata;
    uint16_t key_index = get_be16(&p[PROV_DATA_KEY_INDEX_OFFSET]);
    uint32_t iv_index = ((uint32_t)p[PROV_DATA_IV_INDEX_OFFSET] << 24) |
                        ((uint32_t)p[PROV_DATA_IV_INDEX_OFFSET + 1] << 16) |
                        ((uint32_t)p[PROV_DATA_IV_INDEX_OFFSET + 2] << 8) |
                        p[PROV_DATA_IV_INDEX_OFFSET + 3];
    uint16_t addr = get_be16(&p[PROV_DATA_ADDR_OFFSET]);
    pdata->net_key_index = key_index;
    pdata->iv_index = iv_index;
    pdata->unicast_address = addr;
}

void prov_data_to_wire(prov_data_t *pdata)
{
    uint16_t key_index = pdata->net_key_index;
    uint32_t iv_index = pdata->iv_index;
    uint16_t addr = pdata->unicast_address;
    uint8_t *p = (uint8_t *)pdata;
    put_be16(&p[PROV_DATA_KEY_INDEX_OFFSET], key_index);
    p[PROV_DATA_IV_INDEX_OFFSET] = (uint8_t)(iv_index >> 24);
    p[PROV_DATA_IV_INDEX_OFFSET + 1] = (uint8_t)(iv_index >> 16);
    p[PROV_DATA_IV_INDEX_OFFSET + 2] = (uint8_t)(iv_index >> 8);
    p[PROV_DATA_IV_INDEX_OFFSET + 3] = (uint8_t)iv_index;
    put_be16(&p[PROV_DATA_ADDR_OFFSET], addr);
}

/* ---- checks ---- */

/* Rules of prov_cap_check, numbered as it reports them. */
enum
{
    PROV_CAP_CHECK_ELEMENT_NUM = 1,
    PROV_CAP_CHECK_ALGORITHM,
    PROV_CAP_CHECK_PUBLIC_KEY,
    PROV_CAP_CHECK_STATIC_OOB,
    PROV_CAP_CHECK_OUTPUT_SIZE,
    PROV_CAP_CHECK_OUTPUT_ACTION,
    PROV_CAP_CHECK_OUTPUT_PAIR,
    PROV_CAP_CHECK_INPUT_SIZE,
    PROV_CAP_CHECK_INPUT_ACTION,
    PROV_CAP_CHECK_INPUT_PAIR
};

/* Capability action bits defined so far. */
#define PROV_CAP_OUTPUT_OOB_ACTION_LIMIT 0x20
#define PROV_CAP_INPUT_OOB_ACTION_LIMIT  0x10

uint32_t prov_cap_check(void)
{
    prov_capabilities_t cap;
    memcpy(&cap, &prov_ctx.prov_cap, sizeof(cap));

    if (cap.element_num == 0)
    {
        return PROV_CAP_CHECK_ELEMENT_NUM;
    }
    if (cap.algorithm != PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE)
    {
        return PROV_CAP_CHECK_ALGORITHM;
    }
    if (cap.public_key > PROV_CAP_PUBLIC_KEY_OOB)
    {
        return PROV_CAP_CHECK_PUBLIC_KEY;
    }
    if (cap.static_oob > PROV_CAP_STATIC_OOB)
    {
        return PROV_CAP_CHECK_STATIC_OOB;
    }
    if (cap.output_oob_size > OUTPUT_OOB_SIZE_MAX)
    {
        return PROV_CAP_CHECK_OUTPUT_SIZE;
    }
    if (cap.output_oob_action >= PROV_CAP_OUTPUT_OOB_ACTION_LIMIT)
    {
        return PROV_CAP_CHECK_OUTPUT_ACTION;
    }
    if ((cap.output_oob_size == 0) != (cap.output_oob_action == 0))
    {
        return PROV_CAP_CHECK_OUTPUT_PAIR;
    }
    if (cap.input_oob_size > INPUT_OOB_SIZE_MAX)
    {
        return PROV_CAP_CHECK_INPUT_SIZE;
    }
    if (cap.input_oob_action >= PROV_CAP_INPUT_OOB_ACTION_LIMIT)
    {
        return PROV_CAP_CHECK_INPUT_ACTION;
    }
    if ((cap.input_oob_size == 0) != (cap.input_oob_action == 0))
    {
        return PROV_CAP_CHECK_INPUT_PAIR;
    }
    return 0;
}

/* Rules of prov_start_check, numbered as it reports them. */
enum
{
    PROV_START_CHECK_NO_SCRATCH = 1,
    PROV_START_CHECK_ALGORITHM,
    PROV_START_CHECK_PUBLIC_KEY,
    PROV_START_CHECK_NO_OOB_PARAMS,
    PROV_START_CHECK_STATIC_OOB,
    PROV_START_CHECK_STATIC_OOB_PARAMS,
    PROV_START_CHECK_OUTPUT_SIZE,
    PROV_START_CHECK_OUTPUT_ACTION,
    PROV_START_CHECK_INPUT_SIZE,
    PROV_START_CHECK_INPUT_ACTION,
    PROV_START_CHECK_METHOD
};

/* A size the device supports (non-zero, not below the asked size) and an action whose
 * bit is set in its action word. */
static bool prov_start_oob_size_ok(uint8_t cap_size, uint8_t auth_size)
{
    return cap_size != 0 && cap_size >= auth_size;
}

static bool prov_start_oob_action_ok(uint16_t cap_action, uint8_t auth_action)
{
    return auth_action < 32 && (((uint32_t)cap_action >> auth_action) & 1u) != 0;
}

uint32_t prov_start_check(void)
{
    if (prov_ctx.pctx_tmp == NULL)
    {
        return PROV_START_CHECK_NO_SCRATCH;
    }
    const prov_start_t *start = &prov_ctx.pctx_tmp->prov_start;
    prov_capabilities_t cap;
    memcpy(&cap, &prov_ctx.prov_cap, sizeof(cap));

    if (start->algorithm != PROV_START_FIPS_P256_ELLIPTIC_CURVE)
    {
        return PROV_START_CHECK_ALGORITHM;
    }
    if (!(start->public_key == PROV_START_NO_OOB_PUBLIC_KEY ||
          (start->public_key == PROV_START_OOB_PUBLIC_KEY &&
           (cap.public_key & PROV_CAP_PUBLIC_KEY_OOB) != 0)))
    {
        return PROV_START_CHECK_PUBLIC_KEY;
    }
    switch (start->auth_method)
    {
    case PROV_AUTH_METHOD_NO_OOB:
        if (start->auth_action != 0 || start->auth_size != 0)
        {
            return PROV_START_CHECK_NO_OOB_PARAMS;
        }
        return 0;
    case PROV_AUTH_METHOD_STATIC_OOB:
        if ((cap.static_oob & PROV_CAP_STATIC_OOB) == 0)
        {
            return PROV_START_CHECK_STATIC_OOB;
        }
        if (start->auth_action != 0 || start->auth_size != 0)
        {
            return PROV_START_CHECK_STATIC_OOB_PARAMS;
        }
        return 0;
    case PROV_AUTH_METHOD_OUTPUT_OOB:
        if (!prov_start_oob_size_ok(cap.output_oob_size, start->auth_size))
        {
            return PROV_START_CHECK_OUTPUT_SIZE;
        }
        if (!prov_start_oob_action_ok(cap.output_oob_action, start->auth_action))
        {
            return PROV_START_CHECK_OUTPUT_ACTION;
        }
        return 0;
    case PROV_AUTH_METHOD_INPUT_OOB:
        if (!prov_start_oob_size_ok(cap.input_oob_size, start->auth_size))
        {
            return PROV_START_CHECK_INPUT_SIZE;
        }
        if (!prov_start_oob_action_ok(cap.input_oob_action, start->auth_action))
        {
            return PROV_START_CHECK_INPUT_ACTION;
        }
        return 0;
    default:
        return PROV_START_CHECK_METHOD;
    }
}

prov_auth_value_type_t prov_auth_value_type_get(prov_start_t *pprov_start)
{
    switch (pprov_start->auth_method)
    {
    case PROV_AUTH_METHOD_STATIC_OOB:
        return PROV_AUTH_VALUE_TYPE_BINARY;
    case PROV_AUTH_METHOD_OUTPUT_OOB:
        return pprov_start->auth_action == PROV_START_OUTPUT_OOB_ACTION_OUTPUT_ALPHANUMERIC
                   ? PROV_AUTH_VALUE_TYPE_ALPHANUMERIC
                   : PROV_AUTH_VALUE_TYPE_NUMERIC;
    case PROV_AUTH_METHOD_INPUT_OOB:
        return pprov_start->auth_action == PROV_START_INPUT_OOB_ACTION_INPUT_ALPHANUMERIC
                   ? PROV_AUTH_VALUE_TYPE_ALPHANUMERIC
                   : PROV_AUTH_VALUE_TYPE_NUMERIC;
    default:
        return PROV_AUTH_VALUE_TYPE_NONE;
    }
}

bool prov_auth_value_place(prov_auth_value_type_t type, const uint8_t *pvalue, uint8_t len)
{
    if (prov_ctx.pctx_tmp == NULL || len > PROV_AUTH_VALUE_SIZE || (pvalue == NULL && len != 0))
    {
        return false;
    }
    if (len == 0)
    {
        return true;
    }
    uint8_t *auth_value = prov_ctx.pctx_tmp->auth_value;
    if (type == PROV_AUTH_VALUE_TYPE_NUMERIC)
    {
        memcpy(auth_value + PROV_AUTH_VALUE_SIZE - len, pvalue, len);
    }
    else
    {
        memcpy(auth_value, pvalue, len);
    }
    return true;
}
