/*
 * Provisioning core: what the device and provisioner roles share.
 *
 * One provisioning procedure runs at a time, held in the single context prov_ctx: the
 * step the procedure waits for, the capabilities, the application callback, the
 * procedure timer and the procedure's scratch (key pair, ECDH secret, confirmation
 * inputs, salts and keys, AuthValue). The module defines the Provisioning PDUs of the
 * Bluetooth Mesh Profile 1.0 (chapter 5.4.1) and their checks, drives the P-256 key
 * pair and ECDH through the platform's primitives, derives ConfirmationSalt and
 * ConfirmationKey, the confirmations, ProvisioningSalt, SessionKey, SessionNonce and the
 * device key, encrypts and decrypts the Provisioning Data, and handles the procedure's
 * timeout and the loss of a PB-GATT link.
 *
 * Octet order: the context and the PDUs hold keys, secrets and numbers big-endian, as the
 * Mesh Profile prints them; the P-256 primitives take 32-octet little-endian numbers, so
 * the values are reversed at that boundary only.
 *
 * Each role module (device or provisioner, one of them per firmware) defines prov_init,
 * prov_auth_value_set and prov_disconnect, declared here.
 *
 * Key material, secrets, nonces and plaintext provisioning data are never logged.
 * Everything runs in the mesh task; the timer callback only posts a message.
 */
#ifndef MESH_PROVISION_H
#define MESH_PROVISION_H

#include <stdbool.h>
#include <stdint.h>

#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Procedure timer: restarted by every PDU sent; its expiry ends the procedure. */
#define MESH_PROV_TIMEOUT_PERIOD 60000 /* ms */

/* ---- Provisioning PDUs ---- */

/* Type of a Provisioning PDU: bits 0-5 of its first octet (bits 6-7 are padding). */
typedef enum
{
    PROV_INVITE = 0,
    PROV_CAPABILITIES = 1,
    PROV_START = 2,
    PROV_PUBLIC_KEY = 3,
    PROV_INPUT_COMPLETE = 4,
    PROV_CONFIRMATION = 5,
    PROV_RANDOM = 6,
    PROV_DATA = 7,
    PROV_COMPLETE = 8,
    PROV_FAILED = 9
} prov_pdu_type_t;

#define PROV_PDU_TYPE_MAX  PROV_FAILED /* types above are not defined */
#define PROV_PDU_TYPE_MASK 0x3F

/* Parameter octets after the type octet, per type. */
#define PROV_INVITE_PARAM_SIZE         1
#define PROV_CAPABILITIES_PARAM_SIZE   11
#define PROV_START_PARAM_SIZE          5
#define PROV_PUBLIC_KEY_PARAM_SIZE     64
#define PROV_INPUT_COMPLETE_PARAM_SIZE 0
#define PROV_CONFIRMATION_PARAM_SIZE   16
#define PROV_RANDOM_PARAM_SIZE         16
#define PROV_DATA_PARAM_SIZE           33
#define PROV_COMPLETE_PARAM_SIZE       0
#define PROV_FAILED_PARAM_SIZE         1
/* The largest Provisioning PDU (Public Key), type octet included. */
#define PROV_PDU_SIZE_MAX              (1 + PROV_PUBLIC_KEY_PARAM_SIZE)

/* Sizes of the procedure's values. */
#define PROV_PUBLIC_KEY_SIZE       64 /* X then Y */
#define PROV_PRIVATE_KEY_SIZE      32
#define PROV_ECDH_SECRET_SIZE      32
#define PROV_RANDOM_SIZE           16
#define PROV_CONFIRMATION_SIZE     16
#define PROV_AUTH_VALUE_SIZE       16
#define PROV_KEY_SIZE              16 /* salts, ConfirmationKey, SessionKey, device key */
#define PROV_SESSION_NONCE_SIZE    13
#define CONFIRMATION_INPUTS_LENGTH 145

/* Where the parts of ConfirmationInputs lie. */
#define PROV_CONF_INPUTS_INVITE_OFFSET       0
#define PROV_CONF_INPUTS_CAPABILITIES_OFFSET 1
#define PROV_CONF_INPUTS_START_OFFSET        12
#define PROV_CONF_INPUTS_PROV_KEY_OFFSET     17 /* provisioner's public key */
#define PROV_CONF_INPUTS_DEV_KEY_OFFSET      81 /* device's public key */

/* Capabilities, u16 fields in host order (big-endian on the wire). */
typedef struct __attribute__((packed))
{
    uint8_t element_num;
    uint16_t algorithm;
    uint8_t public_key;
    uint8_t static_oob;
    uint8_t output_oob_size;
    uint16_t output_oob_action;
    uint8_t input_oob_size;
    uint16_t input_oob_action;
} prov_capabilities_t;

#define PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE           0x0001
#define PROV_CAP_PUBLIC_KEY_OOB                          0x01
#define PROV_CAP_STATIC_OOB                              0x01
#define PROV_CAP_OUTPUT_OOB_ACTION_BLINK                 0x0001
#define PROV_CAP_OUTPUT_OOB_ACTION_BEEP                  0x0002
#define PROV_CAP_OUTPUT_OOB_ACTION_VIBRATE               0x0004
#define PROV_CAP_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC        0x0008
#define PROV_CAP_OUTPUT_OOB_ACTION_OUTPUT_ALPHANUMERIC   0x0010
#define PROV_CAP_INPUT_OOB_ACTION_BIT_PUSH               0x0001
#define PROV_CAP_INPUT_OOB_ACTION_BIT_TWIST              0x0002
#define PROV_CAP_INPUT_OOB_ACTION_BIT_INPUT_NUMERIC      0x0004
#define PROV_CAP_INPUT_OOB_ACTION_BIT_INPUT_ALPHANUMERIC 0x0008
#define OUTPUT_OOB_SIZE_MAX                              8
#define INPUT_OOB_SIZE_MAX                               8

/* Start parameters. */
typedef struct
{
    uint8_t algorithm;
    uint8_t public_key;
    uint8_t auth_method;
    uint8_t auth_action;
    uint8_t auth_size;
} prov_start_t;

#define PROV_START_FIPS_P256_ELLIPTIC_CURVE 0
#define PROV_START_NO_OOB_PUBLIC_KEY        0
#define PROV_START_OOB_PUBLIC_KEY           1

typedef enum
{
    PROV_AUTH_METHOD_NO_OOB = 0,
    PROV_AUTH_METHOD_STATIC_OOB = 1,
    PROV_AUTH_METHOD_OUTPUT_OOB = 2,
    PROV_AUTH_METHOD_INPUT_OOB = 3
} prov_auth_method_t;

#define PROV_START_OUTPUT_OOB_ACTION_BLINK               0
#define PROV_START_OUTPUT_OOB_ACTION_BEEP                1
#define PROV_START_OUTPUT_OOB_ACTION_VIBRATE             2
#define PROV_START_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC      3
#define PROV_START_OUTPUT_OOB_ACTION_OUTPUT_ALPHANUMERIC 4
#define PROV_START_INPUT_OOB_ACTION_PUSH                 0
#define PROV_START_INPUT_OOB_ACTION_TWIST                1
#define PROV_START_INPUT_OOB_ACTION_INPUT_NUMERIC        2
#define PROV_START_INPUT_OOB_ACTION_INPUT_ALPHANUMERIC   3

/* Provisioning Data: the 25 encrypted octets, then the MIC. Multi-octet fields are
 * big-endian while encrypted or on the wire (prov_data_to_wire, prov_data_from_wire). */
typedef struct __attribute__((packed))
{
    uint8_t net_key[16];
    uint16_t net_key_index;
    uint8_t flags; /* bit 0 Key Refresh, bit 1 IV Update */
    uint32_t iv_index;
    uint16_t unicast_address;
    uint8_t mic[8];
} prov_data_t;

#define PROV_DATA_SIZE           25
#define PROV_DATA_MIC_SIZE       8
#define PROV_DATA_FLAG_KR        0x01
#define PROV_DATA_FLAG_IV_UPDATE 0x02

/* The PDUs as records (all octets; multi-octet fields big-endian). */
typedef struct
{
    uint8_t type;
    uint8_t attn_dur; /* seconds */
} prov_pdu_invite_t;

typedef struct
{
    uint8_t type;
    uint8_t element_num;
    uint8_t algorithm[2];
    uint8_t public_key;
    uint8_t static_oob;
    uint8_t output_oob_size;
    uint8_t output_oob_action[2];
    uint8_t input_oob_size;
    uint8_t input_oob_action[2];
} prov_pdu_capabilities_t;

typedef struct
{
    uint8_t type;
    prov_start_t start;
} prov_pdu_start_t;

typedef struct
{
    uint8_t type;
    uint8_t public_key[PROV_PUBLIC_KEY_SIZE];
} prov_pdu_public_key_t;

typedef struct
{
    uint8_t type;
} prov_pdu_input_complete_t, prov_pdu_complete_t;

typedef struct
{
    uint8_t type;
    uint8_t confirmation[PROV_CONFIRMATION_SIZE];
} prov_pdu_confirmation_t;

typedef struct
{
    uint8_t type;
    uint8_t random[PROV_RANDOM_SIZE];
} prov_pdu_random_t;

typedef struct __attribute__((packed))
{
    uint8_t type;
    prov_data_t data;
} prov_pdu_data_t;

typedef struct
{
    uint8_t type;
    uint8_t err_code; /* prov_result_t */
} prov_pdu_failed_t;

/* Results; also the Failed PDU's error code. */
typedef enum
{
    PROV_VALID = 0,
    PROV_FAILED_INVALID_PDU = 1,
    PROV_FAILED_INVALID_FORMAT = 2,
    PROV_FAILED_UNEXPECTED_PDU = 3,
    PROV_FAILED_CONFIRMATION_FAILED = 4,
    PROV_FAILED_OUT_OF_RESOURCE = 5,
    PROV_FAILED_DECRYPTION_FAILED = 6,
    PROV_FAILED_UNEXPECTED_ERROR = 7,
    PROV_FAILED_CANNOT_ASSIGN_ADDR = 8,
    PROV_FAILED_INVALID_DATA = 9
} prov_result_t;

/* ---- callbacks ---- */

/* Events of a provisioning bearer (PB-ADV or PB-GATT) to the provisioning role. */
typedef enum
{
    PB_GENERIC_CB_LINK_OPENED = 0,
    PB_GENERIC_CB_LINK_OPEN_FAILED = 1,
    PB_GENERIC_CB_LINK_CLOSED = 2, /* pbuffer: one octet, the close reason */
    PB_GENERIC_CB_MSG_ACKED = 3,   /* the own last PDU was acknowledged */
    PB_GENERIC_CB_MSG = 4          /* pbuffer, len: one complete Provisioning PDU */
} prov_generic_cb_type_t;

typedef void (*prov_bearer_cb_pf)(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len);

typedef enum
{
    PROV_CB_TYPE_PB_ADV_LINK_STATE = 0, /* pb_generic_cb_type */
    PROV_CB_TYPE_UNPROV = 1,            /* the node was reset to unprovisioned */
    PROV_CB_TYPE_START = 2,             /* pprov_start; false rejects the Start */
    PROV_CB_TYPE_PATH_CHOOSE = 3,       /* pprov_capabilities */
    PROV_CB_TYPE_PUBLIC_KEY = 4,        /* no data */
    PROV_CB_TYPE_AUTH_DATA = 5,         /* pprov_start */
    PROV_CB_TYPE_COMPLETE = 6,          /* pprov_data */
    PROV_CB_TYPE_FAIL = 7,              /* prov_fail */
    PROV_CB_TYPE_PROV = 8
} prov_cb_type_t;

typedef enum
{
    PROV_CB_FAIL_TYPE_BEARER_LOSS = 0,
    PROV_CB_FAIL_TYPE_BEARER_TIMEOUT = 1,
    PROV_CB_FAIL_TYPE_BEARER_IDLE = 2,
    PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT = 3,
    PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL = 4
} prov_cb_fail_type_t;

typedef struct
{
    uint8_t fail_type; /* prov_cb_fail_type_t */
    union
    {
        uint8_t bearer_type; /* bearer failures: BEARER_TYPE_ADV 1, BEARER_TYPE_GATT 2 */
        uint8_t prov_result; /* PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL: the prov_result_t */
    };
} prov_cb_fail_t;

typedef union
{
    prov_generic_cb_type_t pb_generic_cb_type;
    prov_start_t *pprov_start;
    prov_capabilities_t *pprov_capabilities;
    prov_data_t *pprov_data;
    prov_cb_fail_t prov_fail;
} prov_cb_data_t;

typedef bool (*prov_cb_pf)(prov_cb_type_t cb_type, prov_cb_data_t cb_data);

typedef enum
{
    PROV_AUTH_VALUE_TYPE_NONE = 0,
    PROV_AUTH_VALUE_TYPE_BINARY = 1,
    PROV_AUTH_VALUE_TYPE_NUMERIC = 2,
    PROV_AUTH_VALUE_TYPE_ALPHANUMERIC = 3
} prov_auth_value_type_t;

/* ---- the context ---- */

/* Scratch of one procedure (376 octets). */
typedef struct
{
    uint8_t public_key[PROV_PUBLIC_KEY_SIZE];   /* own key, X then Y, big-endian */
    uint8_t private_key[PROV_PRIVATE_KEY_SIZE]; /* big-endian */
    uint8_t random[PROV_RANDOM_SIZE];           /* own random */
    uint8_t ecdh_secrect[PROV_ECDH_SECRET_SIZE];
    uint8_t conf[PROV_CONFIRMATION_SIZE]; /* the peer's confirmation as received */
    uint8_t conf_salt[PROV_KEY_SIZE];
    uint8_t conf_key[PROV_KEY_SIZE];
    uint8_t prov_salt[PROV_KEY_SIZE];
    uint8_t conf_inputs[CONFIRMATION_INPUTS_LENGTH];
    uint8_t auth_value[PROV_AUTH_VALUE_SIZE];
    bool auth_value_flag;
    bool confirm_rx_flag;
    prov_start_t prov_start;
} prov_ctx_tmp_t;

typedef struct
{
    uint8_t fsm;   /* prov_pdu_type_t of the PDU awaited next; 0: idle or waiting for Invite */
    bool fsm_flag; /* a local event must come before the PDU named by fsm */
    prov_capabilities_t prov_cap; /* own (device) or the peer's (provisioner) */
    prov_cb_pf pf_prov_cb;        /* may be NULL */
    plt_timer_t timer;            /* procedure timer, NULL when not created */
    prov_ctx_tmp_t *pctx_tmp;     /* procedure scratch, NULL when released */
} prov_ctx_t;

extern prov_ctx_t prov_ctx;

/* ---- parameters ---- */

typedef enum
{
    PROV_PARAMS_CAPABILITIES = 0, /* len 11: a prov_capabilities_t */
    PROV_PARAMS_OOB_INFO = 1,     /* len 2: the node's 16-bit OOB information word */
    PROV_PARAMS_CALLBACK_FUN = 2, /* len 4 (or the size of a pointer): pvalue is the prov_cb_pf */
    PROV_PARAMS_PUBLIC_KEY = 3,   /* len 64, big-endian; needs the scratch */
    PROV_PARAMS_PRIVATE_KEY = 4   /* len 32, big-endian; needs the scratch */
} prov_params_t;

bool prov_params_set(prov_params_t params, void *pvalue, uint16_t len);
/* Only PROV_PARAMS_PUBLIC_KEY (len 64) and PROV_PARAMS_PRIVATE_KEY (len 32). */
bool prov_params_get(prov_params_t params, void *pvalue, uint16_t len);
/* Copies ConfirmationKey (16 octets); false while the scratch is released. */
bool prov_conf_key_get(uint8_t *conf_key);

/* ---- PDU checks and conversions ---- */

/* Type of the PDU at pdata (bits 0-5 of its first octet). */
uint8_t prov_pdu_type_get(const uint8_t *pdata);
/* Parameter octets of a type, -1 for a type above PROV_PDU_TYPE_MAX. */
int prov_pdu_param_size(uint8_t type);
/*
 * Checks a received PDU against the type the procedure waits for, in this order: no PDU
 * (len 0 or NULL) PROV_FAILED_UNEXPECTED_ERROR; a type above 9 PROV_FAILED_INVALID_PDU;
 * another type PROV_FAILED_UNEXPECTED_PDU; parameters of the wrong length
 * PROV_FAILED_INVALID_FORMAT; otherwise PROV_VALID.
 */
prov_result_t prov_pdu_check(const uint8_t *pdata, uint16_t len, uint8_t expected_type);
/* The 11 Capabilities parameters as on the wire <-> the record. */
void prov_capabilities_parse(prov_capabilities_t *pcap, const uint8_t *param);
void prov_capabilities_build(uint8_t *param, const prov_capabilities_t *pcap);
/* Key Index, IV Index and Unicast Address of a decrypted Provisioning Data from the
 * wire's big-endian order to host order, and back. */
void prov_data_from_wire(prov_data_t *pdata);
void prov_data_to_wire(prov_data_t *pdata);

/* 0 when valid, otherwise the number of the rule that failed (only logged by callers). */
uint32_t prov_cap_check(void);
uint32_t prov_start_check(void);
prov_auth_value_type_t prov_auth_value_type_get(prov_start_t *pprov_start);
/* Places len octets of an OOB value into AuthValue (which the caller zeroed): a NUMERIC
 * value (big-endian) at the end, any other type at the start. False, nothing placed,
 * when len exceeds 16 or the scratch is released. */
bool prov_auth_value_place(prov_auth_value_type_t type, const uint8_t *pvalue, uint8_t len);

/* ---- keys and derivations ---- */

/* Fresh key pair into the scratch. */
bool prov_ecc_key_gen(void);
/* Checks a 64-octet big-endian public key; the buffer is left little-endian (as the
 * ECDH primitive takes it), whatever the result. */
bool prov_ecc_key_validate(uint8_t *public_key);
/* ECDHSecret (big-endian) from the peer key as left by prov_ecc_key_validate and the own
 * big-endian private key, which is restored before returning. */
bool prov_ecdh_secret_gen(uint8_t *public_key, uint8_t *private_key, uint8_t *secret);
/* ConfirmationSalt = s1(ConfirmationInputs); ConfirmationKey = k1(ECDHSecret, salt, "prck"). */
void prov_conf_keys_gen(void);
/* AES-CMAC with ConfirmationKey over random || auth_value. */
void prov_confirmation_gen(uint8_t *confirmation, const uint8_t *random, const uint8_t *auth_value);
/* True when the peer's confirmation received earlier (conf) matches its random and
 * the AuthValue. */
bool prov_confirmation_check(const uint8_t *random_peer);
/* ProvisioningSalt = s1(ConfirmationSalt || RandomProvisioner || RandomDevice). */
void prov_data_keys_gen(const uint8_t *random_provisioner, const uint8_t *random_device);
/* SessionKey = k1(ECDHSecret, ProvisioningSalt, "prsk"), SessionNonce = the last 13
 * octets of k1(.., "prsn"), DeviceKey = k1(.., "prdk"). Any output may be NULL. */
void prov_session_keys_gen(uint8_t *session_key, uint8_t *session_nonce, uint8_t *dev_key);
/* Writes the device key to dev_key and encrypts (encrypt true) or decrypts and checks
 * the 25 octets of data in place, the MIC at data + 25. */
bool prov_data_crypto(uint8_t *dev_key, uint8_t *data, bool encrypt);

/* ---- procedure ---- */

/* Scratch (if released) and a fresh key pair, procedure timer (if missing); true when
 * both are in place. */
bool prov_allocate(void);
/* Releases the scratch (wiped) and the timer; fsm 0. */
void prov_free(void);
void prov_timer_restart(void);
void prov_timer_stop(void);
void prov_timeout_cb(plt_timer_t timer);
/* Mesh task handler of MESH_PROVISIONING_TIMEOUT. */
void prov_handle_timeout(void);
/* The PB-GATT link of the procedure was lost. */
void prov_handle_disconnect(void);

/* ---- defined by the role module (device or provisioner) ---- */

void prov_init(void);
bool prov_auth_value_set(uint8_t *pvalue, uint8_t len);
bool prov_disconnect(uint8_t reason);

#ifdef __cplusplus
}
#endif

#endif /* MESH_PROVISION_H */
