/*
 * Host proxy contexts: the number of contexts the node was configured with. The
 * segmentation, filter and configuration of proxy PDUs are not part of this substitute
 * yet.
 */
#include "host_mesh.h"
#include "mesh_proxy_ctx.h"

namespace host_mesh {
namespace {

int &ctx_num()
{
    static int n = -1;
    return n;
}

}  // namespace

int proxy_ctx_num()
{
    return ctx_num();
}

void proxy_ctx_reset()
{
    ctx_num() = -1;
}

}  // namespace host_mesh

extern "C" {

bool proxy_ctx_init(uint8_t ctx_num)
{
    host_mesh::ctx_num() = ctx_num;
    return true;
}

}  // extern "C"
