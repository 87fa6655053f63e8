/* The beacon headers compile as C11, and the beacon records have their on-air sizes. */
#include "mesh_beacon.h"
#include "mesh_beacon_links.h"

_Static_assert(sizeof(beacon_udb_t) == 22, "unprovisioned device beacon body");
_Static_assert(sizeof(beacon_snb_t) == 21, "secure network beacon body");
_Static_assert(sizeof(beacon_t) == 23, "type octet and the longer body");

int mesh_beacon_header_c11(void)
{
    beacon_t beacon = {0};
    beacon.type = MESH_BEACON_TYPE_SNB;
    beacon.snb.iv_update_flag = 1;
    return (int)beacon.snb.iv_update_flag + (int)BEACON_CFG_TYPE_SNB_RETRANS_INTERVAL;
}
