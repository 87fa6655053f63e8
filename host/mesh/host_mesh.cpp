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
}

}  // namespace host_mesh
