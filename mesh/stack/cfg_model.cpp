/* Octet helpers shared by the Configuration and Health models (see cfg_model.h). */
#include "cfg_model.h"

uint8_t cfg_put_opcode(uint8_t *p, uint32_t opcode)
{
    if (opcode <= 0x7Eu)
    {
        p[0] = (uint8_t)opcode;
        return 1;
    }
    if (opcode <= 0xFFFFu)
    {
        p[0] = (uint8_t)(opcode >> 8);
        p[1] = (uint8_t)opcode;
        return 2;
    }
    p[0] = (uint8_t)(opcode >> 16);
    p[1] = (uint8_t)(opcode >> 8);
    p[2] = (uint8_t)opcode;
    return 3;
}

uint16_t cfg_put_key_list(uint8_t *p, const uint16_t *pindexes, uint16_t num)
{
    uint16_t len = 0;
    uint16_t i = 0;
    for (; i + 1 < num; i += 2)
    {
        cfg_put_key_pair(p + len, pindexes[i], pindexes[i + 1]);
        len = (uint16_t)(len + 3);
    }
    if (i < num)
    {
        cfg_put_le16(p + len, (uint16_t)(pindexes[i] & CFG_KEY_INDEX_MAX));
        len = (uint16_t)(len + 2);
    }
    return len;
}

int cfg_get_key_list(const uint8_t *p, uint16_t len, uint16_t *pindexes, uint16_t max_num)
{
    if (len % 3 == 1)
    {
        return -1;
    }
    uint16_t num = 0;
    uint16_t pos = 0;
    for (; pos + 3 <= len; pos = (uint16_t)(pos + 3))
    {
        uint16_t first;
        uint16_t second;
        cfg_get_key_pair(p + pos, &first, &second);
        if (num < max_num)
        {
            pindexes[num] = first;
        }
        num++;
        if (num < max_num)
        {
            pindexes[num] = second;
        }
        num++;
    }
    if (pos < len)
    {
        if (num < max_num)
        {
            pindexes[num] = (uint16_t)(cfg_get_le16(p + pos) & CFG_KEY_INDEX_MAX);
        }
        num++;
    }
    return num < max_num ? num : max_num;
}

uint8_t cfg_put_model_id(uint8_t *p, uint32_t model_id)
{
    if (MESH_IS_SIG_MODEL(model_id))
    {
        cfg_put_le16(p, (uint16_t)(model_id >> 16));
        return 2;
    }
    /* Vendor model: company id first, then the company's model id. */
    cfg_put_le16(p, (uint16_t)model_id);
    cfg_put_le16(p + 2, (uint16_t)(model_id >> 16));
    return 4;
}

uint32_t cfg_get_model_id(const uint8_t *p, uint8_t len)
{
    if (len == 2)
    {
        return MESH_MODEL_TRANSFORM(cfg_get_le16(p));
    }
    return ((uint32_t)cfg_get_le16(p + 2) << 16) | cfg_get_le16(p);
}

uint8_t cfg_count_log(uint32_t count)
{
    if (count == 0)
    {
        return 0;
    }
    if (count >= 0xFFFFu)
    {
        return 0xFF;
    }
    uint8_t n = 0;
    while (count != 0)
    {
        n++;
        count >>= 1;
    }
    return n;
}
