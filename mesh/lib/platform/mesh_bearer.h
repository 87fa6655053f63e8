/*
 * Advertising bearer of the mesh stack, outside the library.
 */
#ifndef MESH_BEARER_H
#define MESH_BEARER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    BEARER_TYPE_ADV = 1,
    BEARER_TYPE_GATT = 2
} bearer_type_t;

typedef enum
{
    BEARER_PKT_TYPE_MESH_BEACON = 1,
    BEARER_PKT_TYPE_MESH_PB_ADV = 2,
    BEARER_PKT_TYPE_GATT_SERVICE_ADV = 3
} bearer_pkt_type_t;

/* AD types the bearer writes in front of a mesh PDU. */
#ifndef GAP_ADTYPE_MESH_PB_ADV
#define GAP_ADTYPE_MESH_PB_ADV 0x29
#endif
#ifndef GAP_ADTYPE_MESH_PACKET
#define GAP_ADTYPE_MESH_PACKET 0x2A
#endif
#ifndef GAP_ADTYPE_MESH_BEACON
#define GAP_ADTYPE_MESH_BEACON 0x2B
#endif

/* Octets in front of a mesh PDU in an advertising-data buffer (AD length, AD type). */
#define BEARER_ADV_HEADER_SIZE   2
/* Advertising data of one packet. */
#define BEARER_ADV_DATA_SIZE_MAX 31

/* Sends one packet from the advertising-data buffer of a scheduler task and takes the
 * task over. Types 1 and 2: the PDU starts at pdata[2] and len counts the PDU; the
 * bearer fills the AD length and type. Type 3: pdata holds the whole advertising data
 * (at most 31 octets) and len counts all of it. */
bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len);

/* Every advertising report, in the order received; bt_addr_random is 1 for a random
 * peer address. */
void bearer_adv_receive(uint8_t adv_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                        uint8_t *pdata, uint8_t len);

#ifdef __cplusplus
}
#endif

#endif /* MESH_BEARER_H */
