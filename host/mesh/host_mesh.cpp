/* Start state of the mesh stack on the host, and the host controls over its services. */
#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "mesh_stack.h"

namespace host_mesh {

uint64_t rpl_clear_count()
{
    return ::rpl_clear_count();
}

size_t rpl_used(int generation)
{
    return ::rpl_used(static_cast<uint8_t>(generation & 1));
}

void rpl_free()
{
    rpl_deinit();
}

void stack_free()
{
    mesh_stack_deinit();
    rpl_deinit();
    nmc_deinit();
    proxy_ctx_deinit();
}

bool nmc_seen(uint16_t src, uint32_t seq)
{
    return nmc_check(src, seq);
}

uint64_t nmc_clear_count()
{
    net_stats_t st;
    net_stats_get(&st);
    return st.nmc_clears;
}

size_t nmc_entries()
{
    return nmc_count();
}

::_mesh_model_info_t *cfg_server_info()
{
    return ::cfg_server_info();
}

int proxy_ctx_num()
{
    return proxy_ctx_count();
}

void reset()
{
    task_forget();
    mesh_stack_deinit();
    rpl_deinit();
    nmc_deinit();
    net_stats_clear();
    bearer_stats_clear();
    access_stats_clear();
    proxy_ctx_deinit();
    flash_reset();
}

}  // namespace host_mesh
