/*
 * Host configuration server: the model the library registers on the primary element
 * when the first element is created. Messages reach it through the access layer;
 * until a message handler is installed it consumes nothing.
 */
#include "host_mesh.h"
#include "mesh_access.h"
#include "mesh_node.h"

namespace host_mesh {
namespace {

mesh_model_info_t &info()
{
    static mesh_model_info_t s;
    return s;
}

uint64_t &reg_calls()
{
    static uint64_t n = 0;
    return n;
}

}  // namespace

mesh_model_info_t *cfg_server_info()
{
    return &info();
}

uint64_t cfg_server_reg_count()
{
    return reg_calls();
}

void cfg_server_reset()
{
    info() = mesh_model_info_t{};
    reg_calls() = 0;
}

}  // namespace host_mesh

extern "C" {

bool cfg_server_reg(void)
{
    host_mesh::reg_calls()++;
    mesh_model_info_t &info = host_mesh::info();
    /* One information record serves every registration (a node torn down and built
     * again registers it anew); registration fills in the rest. */
    info.model_id = MESH_MODEL_CFG_SERVER;
    return mesh_model_reg(0, &info);
}

}  // extern "C"
