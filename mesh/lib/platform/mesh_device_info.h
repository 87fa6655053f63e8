/*
 * Application callback for what a node hears of other devices: unprovisioned device
 * beacons and provisioning or proxy service advertising.
 */
#ifndef MESH_DEVICE_INFO_H
#define MESH_DEVICE_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    DEVICE_INFO_UDB = 0,
    DEVICE_INFO_PROV_ADV = 1,
    DEVICE_INFO_PROXY_ADV = 2
} device_info_type_t;

typedef struct
{
    uint8_t type; /* device_info_type_t */
    uint8_t len;
    uint8_t *pdata; /* beacon or service data */
} device_info_t;

typedef void (*device_info_cb_pf)(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi,
                                  device_info_t *pinfo);

/* NULL: no callback. */
extern device_info_cb_pf pf_device_info_cb;

#ifdef __cplusplus
}
#endif

#endif /* MESH_DEVICE_INFO_H */
