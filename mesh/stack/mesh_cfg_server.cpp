/*
 * Configuration server registration: the model the node core registers on the primary
 * element when the first element is created. Its messages reach it through the access
 * layer with the device key; until a handler is installed in its information record
 * (cfg_server_info) it consumes nothing.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_stack.h"

static mesh_model_info_t cfg_server;

mesh_model_info_t *cfg_server_info(void)
{
    return &cfg_server;
}

bool cfg_server_reg(void)
{
    /* One information record serves every registration (a node torn down and built
     * again registers it anew); registration fills in the rest. */
    model_receive_pf receive = cfg_server.model_receive;
    memset(&cfg_server, 0, sizeof(cfg_server));
    cfg_server.model_id = MESH_MODEL_CFG_SERVER;
    cfg_server.model_receive = receive;
    return mesh_model_reg(0, &cfg_server);
}
