/*
 * Proxy contexts: the number of contexts the node was configured with. Segmentation,
 * filtering and proxy configuration come with the proxy service.
 */
#include "mesh_proxy_ctx.h"
#include "mesh_stack.h"

static int16_t proxy_ctx_num = -1;

bool proxy_ctx_init(uint8_t ctx_num)
{
    proxy_ctx_num = ctx_num;
    return true;
}

int16_t proxy_ctx_count(void)
{
    return proxy_ctx_num;
}

void proxy_ctx_deinit(void)
{
    proxy_ctx_num = -1;
}
