/* The public headers of the node's elements, models and lifecycle, compiled as C11. */
#include "mesh_node.h"
#include "mesh_node_life.h"
#include "mesh_node_model.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ != 201112L || defined(__cplusplus)
#error "this file checks the headers as C11"
#endif

/* Every declaration is usable from C. */
static void use(void) __attribute__((unused));
static void use(void)
{
    mesh_node_cfg_t cfg = {0};
    mesh_node_features_t features = {0};
    compo_data_page0_header_t header = {0x005D, 1, 2};
    mesh_msg_t msg;
    (void)mesh_node_cfg(features, &cfg);
    (void)compo_data_page0_gen(&header);
    (void)mesh_model_sub(mesh_model_get(0, 0), 0xC000);
    attn_timer_set(100, (mesh_attn_cb_pf)0);
    mesh_msg_cfg(&msg);
}
