/* Start state of the host mesh services. */
#include "host_mesh.h"
#include "host_mesh_internal.h"

namespace host_mesh {

void reset()
{
    task_forget();
    rpl_free();
    nmc_reset_state();
    flash_reset();
    cfg_server_reset();
    proxy_ctx_reset();
}

}  // namespace host_mesh
