/*
 * Provisioning core: the procedure's cryptography. The P-256 key pair and ECDH go
 * through the platform's primitives (little-endian numbers), everything else through the
 * security toolbox (s1, k1, AES-CMAC, AES-CCM) on big-endian values. Secrets that only
 * live during one call are wiped before it returns.
 */
#include <string.h>

#include "mesh_provision.h"
#include "mesh_security.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_PROV

/* Number octets of one P-256 coordinate or scalar. */
#define PROV_ECC_NUM_SIZE 32

static void prov_wipe(void *p, uint32_t len)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (len--)
    {
        *v++ = 0;
    }
}

bool prov_ecc_key_gen(void)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    if (tmp == NULL)
    {
        return false;
    }
    uint8_t random[PROV_PRIVATE_KEY_SIZE];
    plt_rand(random, sizeof(random));
    bool ok = mesh_ecc_key(tmp->public_key, tmp->private_key, random);
    prov_wipe(random, sizeof(random));
    if (!ok)
    {
        printe("prov_ecc_key_gen: failed to generate ecc key!");
        return false;
    }
    plt_swap1(tmp->public_key, PROV_ECC_NUM_SIZE);
    plt_swap1(tmp->public_key + PROV_ECC_NUM_SIZE, PROV_ECC_NUM_SIZE);
    plt_swap1(tmp->private_key, PROV_ECC_NUM_SIZE);
    return true;
}

bool prov_ecc_key_validate(uint8_t *public_key)
{
    plt_swap1(public_key, PROV_ECC_NUM_SIZE);
    plt_swap1(public_key + PROV_ECC_NUM_SIZE, PROV_ECC_NUM_SIZE);
    if (!mesh_ecc_validate(public_key))
    {
        printe("prov_ecc_key_validate: invalid PublicKey");
        return false;
    }
    return true;
}

bool prov_ecdh_secret_gen(uint8_t *public_key, uint8_t *private_key, uint8_t *secret)
{
    plt_swap1(private_key, PROV_ECC_NUM_SIZE);
    bool ok = mesh_ecc_secret(public_key, private_key, secret);
    /* The private key is restored on failure too: the key pair must stay usable. */
    plt_swap1(private_key, PROV_ECC_NUM_SIZE);
    if (!ok)
    {
        printe("prov_ecdh_secret_gen: failed to generate ECDH secret!");
        return false;
    }
    plt_swap1(secret, PROV_ECDH_SECRET_SIZE);
    return true;
}

void prov_conf_keys_gen(void)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    static const uint8_t prck[4] = {'p', 'r', 'c', 'k'};
    mesh_s1(tmp->conf_salt, tmp->conf_inputs, CONFIRMATION_INPUTS_LENGTH);
    mesh_k1(tmp->conf_key, tmp->ecdh_secrect, PROV_ECDH_SECRET_SIZE, tmp->conf_salt, prck,
            sizeof(prck));
}

void prov_confirmation_gen(uint8_t *confirmation, const uint8_t *random, const uint8_t *auth_value)
{
    uint8_t input[PROV_RANDOM_SIZE + PROV_AUTH_VALUE_SIZE];
    memcpy(input, random, PROV_RANDOM_SIZE);
    memcpy(input + PROV_RANDOM_SIZE, auth_value, PROV_AUTH_VALUE_SIZE);
    mesh_aes_cmac(confirmation, prov_ctx.pctx_tmp->conf_key, input, sizeof(input));
    prov_wipe(input, sizeof(input));
}

bool prov_confirmation_check(const uint8_t *random_peer)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    uint8_t expected[PROV_CONFIRMATION_SIZE];
    prov_confirmation_gen(expected, random_peer, tmp->auth_value);
    /* Every octet is compared, whatever the first difference. */
    uint8_t diff = 0;
    for (uint32_t i = 0; i < PROV_CONFIRMATION_SIZE; i++)
    {
        diff = (uint8_t)(diff | (expected[i] ^ tmp->conf[i]));
    }
    return diff == 0;
}

void prov_data_keys_gen(const uint8_t *random_provisioner, const uint8_t *random_device)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    uint8_t input[PROV_KEY_SIZE + 2 * PROV_RANDOM_SIZE];
    memcpy(input, tmp->conf_salt, PROV_KEY_SIZE);
    memcpy(input + PROV_KEY_SIZE, random_provisioner, PROV_RANDOM_SIZE);
    memcpy(input + PROV_KEY_SIZE + PROV_RANDOM_SIZE, random_device, PROV_RANDOM_SIZE);
    mesh_s1(tmp->prov_salt, input, sizeof(input));
}

void prov_session_keys_gen(uint8_t *session_key, uint8_t *session_nonce, uint8_t *dev_key)
{
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    static const uint8_t prsk[4] = {'p', 'r', 's', 'k'};
    static const uint8_t prsn[4] = {'p', 'r', 's', 'n'};
    static const uint8_t prdk[4] = {'p', 'r', 'd', 'k'};
    if (session_key != NULL)
    {
        mesh_k1(session_key, tmp->ecdh_secrect, PROV_ECDH_SECRET_SIZE, tmp->prov_salt, prsk,
                sizeof(prsk));
    }
    if (session_nonce != NULL)
    {
        uint8_t okm[PROV_KEY_SIZE];
        mesh_k1(okm, tmp->ecdh_secrect, PROV_ECDH_SECRET_SIZE, tmp->prov_salt, prsn, sizeof(prsn));
        memcpy(session_nonce, okm + PROV_KEY_SIZE - PROV_SESSION_NONCE_SIZE,
               PROV_SESSION_NONCE_SIZE);
        prov_wipe(okm, sizeof(okm));
    }
    if (dev_key != NULL)
    {
        mesh_k1(dev_key, tmp->ecdh_secrect, PROV_ECDH_SECRET_SIZE, tmp->prov_salt, prdk,
                sizeof(prdk));
    }
}

bool prov_data_crypto(uint8_t *dev_key, uint8_t *data, bool encrypt)
{
    uint8_t session_key[PROV_KEY_SIZE];
    uint8_t session_nonce[PROV_SESSION_NONCE_SIZE];
    prov_session_keys_gen(session_key, session_nonce, dev_key);

    int ret;
    if (encrypt)
    {
        ret = mesh_ccm_encrypt(session_key, PROV_DATA_SIZE, session_nonce, PROV_SESSION_NONCE_SIZE,
                               NULL, 0, data, data, data + PROV_DATA_SIZE, PROV_DATA_MIC_SIZE);
    }
    else
    {
        ret = mesh_ccm_decrypt(session_key, PROV_DATA_SIZE, session_nonce, PROV_SESSION_NONCE_SIZE,
                               NULL, 0, data, data, data + PROV_DATA_SIZE, PROV_DATA_MIC_SIZE);
    }
    prov_wipe(session_key, sizeof(session_key));
    prov_wipe(session_nonce, sizeof(session_nonce));
    if (ret != 0)
    {
        if (encrypt)
        {
            printe("prov_data_crypto: encrypt failed!");
        }
        else
        {
            printe("prov_data_crypto: decrypt failed!");
        }
        return false;
    }
    return true;
}
