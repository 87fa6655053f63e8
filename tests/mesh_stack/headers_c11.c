/* The mesh stack's public headers, and those of the GATT services and service
 * advertising, compile as C11. */
#include "mesh_service.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "mesh_storage.h"
#include "provision_service.h"
#include "proxy_service.h"

int mesh_stack_headers_c11(void)
{
    mesh_storage_info_t info;
    mesh_storage_info(&info);
    mesh_service_data_proxy_t proxy;
    proxy.type = PROXY_ADV_TYPE_NODE_IDENTITY;
    proxy.hash[0] = (uint8_t)proxy_ctx_id;
    return (int)info.state + ACCESS_PAYLOAD_MAX_SIZE + proxy.type + proxy.hash[0] +
           (int)prov_proxy_ctx_id;
}
