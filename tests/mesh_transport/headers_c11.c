/* The transport's public headers compile as C11. */
#include "mesh_transport.h"
#include "mesh_transport_links.h"

int mesh_transport_c11_check(void);

int mesh_transport_c11_check(void)
{
    mesh_features_t features = {0};
    features.relay = 1;
    return (int)sizeof(trans_tx_ctx_t) + (int)sizeof(trans_rx_ctx_t) + (int)TRANS_PDU_OFFSET +
           (int)features.relay;
}
