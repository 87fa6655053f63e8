/* The public header of the security toolbox compiles as C11, and its primitive mappings
 * expand to calls of the platform's primitives with matching argument types. */
#include "mesh_security.h"

uint16_t mesh_security_c11_check(uint8_t *buf);

uint16_t mesh_security_c11_check(uint8_t *buf)
{
    uint8_t key[MESH_SEC_KEY_SIZE] = {0};
    mesh_e(buf, key, buf);
    mesh_aes_cmac(buf, key, buf, 16);
    (void)mesh_ccm_encrypt(key, 4, buf, MESH_SEC_NONCE_SIZE, NULL, 0, buf, buf, buf + 4, 4);
    (void)mesh_ccm_decrypt(key, 4, buf, MESH_SEC_NONCE_SIZE, NULL, 0, buf, buf, buf + 4, 4);
    (void)mesh_crc8_check(buf, 4, mesh_crc8_gen(buf, 4));
    return vir_addr_gen(buf);
}
