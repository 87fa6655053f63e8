/*
 * Elements and models of the mesh node: element creation and lookup, model
 * registration, publication state and timer, subscription lists, application-key
 * binding, Composition Data page 0 and the attention timer of the Health model.
 *
 * The records (mesh_element_t, mesh_model_info_t, mesh_model_t, ...) are declared with
 * the node record in mesh_node.h. Everything here runs in the mesh task; the timer
 * callbacks only post a message to it.
 */
#ifndef MESH_NODE_MODEL_H
#define MESH_NODE_MODEL_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_node.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* SIG model ids the node core knows by number. */
#define MESH_MODEL_CFG_SERVER    MESH_MODEL_TRANSFORM(0x0000)
#define MESH_MODEL_HEALTH_SERVER MESH_MODEL_TRANSFORM(0x0002)

/* Step length of the publish period, milliseconds, for resol 0 to 3. */
extern const uint32_t pub_period_resolution_value[4];

/* Interval of one publication retransmission: (steps + 1) x 50 ms. */
#define MESH_PUB_RETRANS_INTERVAL_UNIT 50u

/* Attention tick limits, milliseconds; a tick outside them becomes the maximum. */
#define MESH_ATTN_INTERVAL_MIN 10u
#define MESH_ATTN_INTERVAL_MAX 1000u

/* Length of Composition Data page 0 before the first element. */
#define MESH_COMPO_DATA_PAGE0_HEADER_SIZE 10u

/* ---- elements and lookup ---- */

/* Appends an element at location loc; the first one also registers the configuration
 * server. False when no memory is left. */
bool mesh_element_create(uint16_t loc);
/* Element at that position; NULL at or beyond the element count. */
mesh_element_t *mesh_element_get(uint8_t element_index);
/* Element whose unicast address is addr (unicast_addr + its position); NULL outside. */
mesh_element_t *mesh_element_get_by_addr(uint16_t addr);
/* Models of all elements. */
uint8_t mesh_model_num(void);
/* The model_index-th model of the element; NULL when out of range. */
mesh_model_t *mesh_model_get(uint8_t element_index, uint8_t model_index);
/* The model_num-th model of the node, counting the elements' models in element order. */
mesh_model_t *mesh_model_get_by_num(uint8_t model_num);
/* First model of the element with that model id; NULL for a NULL element or none. */
mesh_model_t *mesh_model_get_by_model_id(mesh_element_t *pelement, uint32_t model_id);
mesh_model_info_t *mesh_model_info_get_by_model_id(uint8_t element_index, uint32_t model_id);
/* Node-wide number of the model, in registration order. */
uint8_t mesh_model_get_index(const mesh_model_t *pmodel);
/* The model whose node-wide number is model_index; NULL if none. */
mesh_model_t *mesh_model_get_by_index(uint8_t model_index);
/* Registers the application's model information on the element (Algorithms of the
 * node core): allocates the model record and its binding pool. */
bool mesh_model_reg(uint8_t element_index, mesh_model_info_t *pmodel_info);

/* ---- publication ---- */

void mesh_model_pub_params_set(mesh_model_t *pmodel, mesh_model_pub_params_t pub_params);
mesh_model_pub_params_t mesh_model_pub_params_get(const mesh_model_t *pmodel);
/* steps x pub_period_resolution_value[resol], milliseconds. */
uint32_t mesh_model_pub_period_get(const mesh_model_t *pmodel);
/* true when the information, its model and a non-zero publish address exist. */
bool mesh_model_pub_check(const mesh_model_info_t *pmodel_info);
/* (Re)starts publication from the current parameters: publishes at once, then runs
 * the publication timer; stops it when there is nothing to publish. */
void mesh_model_pub_start(mesh_model_t *pmodel);
/* Identifier of the model's publication timer, which MESH_MODEL_PUB_TIMEOUT carries as
 * its parameter: the model record's address, as the mesh task expects it. Where an
 * address does not fit the RTOS's 32-bit identifier (a 64-bit host build) it is the
 * model's node-wide number instead. */
uint32_t mesh_model_pub_timer_id(const mesh_model_t *pmodel);
/* The registered model that a publication timer identifier names; NULL when it names
 * none (for example a model torn down while its last tick was queued). */
mesh_model_t *mesh_model_get_by_pub_timer_id(uint32_t timer_id);
/* Timer callback (RTOS timer context): posts MESH_MODEL_PUB_TIMEOUT with the timer's
 * identifier (mesh_model_pub_timer_id). */
void mesh_model_pub_timeout_cb(plt_timer_t ptimer);
/* Mesh task handler of MESH_MODEL_PUB_TIMEOUT. */
void mesh_model_handle_pub_timeout(mesh_model_t *pmodel);

/* ---- subscription ----
 * Each operation works on the list of the model reached by following pmodel_bound
 * from the model's information. A virtual address is kept as 0x8000 | the index of
 * its virtual-address entry. */

/* Unicast and unassigned addresses and 0xFFFF are never subscribed. */
#define MESH_SUB_ADDR_VALID(addr)      ((((addr)&0x8000u) != 0) && ((addr) != 0xFFFFu))
/* Index form of a virtual subscription: top bits 10, low 14 bits the entry index. */
#define MESH_SUB_ADDR_IS_VIRTUAL(addr) (((addr)&0xC000u) == 0x8000u)
#define MESH_SUB_ADDR_VIR_INDEX(addr)  ((uint16_t)((addr)&0x3FFFu))

/* true when the list holds addr; a virtual entry matches through its vir_addr. */
bool mesh_model_sub_check(mesh_model_t *pmodel, uint16_t addr);
/* The same gate comparing the stored values (virtual entries in index form). */
bool mesh_model_sub_check_internal(mesh_model_t *pmodel, uint16_t addr);
/* true when a virtual entry of the list refers to a label with one user left. */
bool mesh_model_sub_vir_addr_available(mesh_model_t *pmodel);
/* Adds addr (stored as given); true when it is (already) in the list. */
bool mesh_model_sub(mesh_model_t *pmodel, uint16_t addr);
/* Removes the first entry whose stored value is addr; false if none. */
bool mesh_model_unsub(mesh_model_t *pmodel, uint16_t addr);
/* mesh_model_sub on every model of every element; the number of successes. */
uint8_t mesh_model_sub_all(uint16_t addr);
/* Writes up to max_count addresses in list order, virtual entries as their vir_addr. */
uint8_t mesh_model_sub_dump(mesh_model_t *pmodel, uint16_t *addr, uint8_t max_count);
/* mesh_model_sub for each value in order. */
void mesh_model_sub_load(mesh_model_t *pmodel, const uint16_t *addr, uint8_t num);
/* Removes every entry; a virtual entry also gives up its use of the label. */
void mesh_model_sub_clear(mesh_model_t *pmodel);
/* true when some model of the node subscribes to addr. */
bool mesh_node_sub_check(uint16_t addr);

/* ---- application-key binding (on the information's model) ---- */

/* Sets or clears the bit of application-key entry app_key_index; an index outside the
 * table changes nothing. */
void mesh_model_bind_one(mesh_model_info_t *pmodel_info, uint16_t app_key_index, bool bind);
/* Every bit of the pool set or cleared. */
void mesh_model_bind_all(mesh_model_info_t *pmodel_info, bool bind);
/* mesh_model_bind_all on every model of the node. */
void mesh_model_bind(bool bind);
void mesh_model_bind_all_key(void);
/* Lowest bound application-key entry in use; -1 if none. */
int mesh_model_get_available_key(const mesh_model_info_t *pmodel_info);
/* Global indexes of the bound application keys in use, in entry order, at most
 * max_count; returns the count. */
uint16_t mesh_model_bind_dump(const mesh_model_info_t *pmodel_info, uint16_t *app_key_index,
                              uint16_t max_count);

/* ---- Composition Data ---- */

/* Builds page 0 into mesh_node.compo_data[0] (length in compo_data_size[0]). False when
 * the buffer cannot be allocated or the primary element has no Health Server. */
bool compo_data_page0_gen(const compo_data_page0_header_t *pcompo_data_page0_header);

/* ---- attention ---- */

/* Stores the tick (10 to 1000 ms, else 1000) and the callback. */
void attn_timer_set(uint32_t interval_ms, mesh_attn_cb_pf attn_cb);
/* Gives the element second x 1000 ms of attention and runs the tick timer. */
void attn_timer_start(uint8_t element_index, uint8_t second);
/* Remaining attention in whole seconds, rounded up; 0 for an unknown element. */
uint8_t attn_timer_get(uint8_t element_index);
/* Timer callback (RTOS timer context): posts MESH_ATTN_TIMEOUT. */
void attn_timeout_cb(plt_timer_t ptimer);
/* Mesh task handler of MESH_ATTN_TIMEOUT: one tick of every running element. */
void attn_timer_handle_timeout(void);
void attn_timer_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_MODEL_H */
