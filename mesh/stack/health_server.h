/*
 * Health Server: the foundation model that reports a node's faults and runs its self
 * tests and attention. One instance per element that has one (the primary element must
 * have one for Composition Data). The application owns the record, registers it and
 * raises or clears faults; the server answers Health requests with the key the request
 * came with and publishes Health Current Status with its publication state, at the
 * publish period divided by 2^FastPeriodDivisor while a current fault is present.
 *
 * States: the current fault array (faults present now), the registered fault array
 * (every fault raised since it was last cleared), the most recent test id, the
 * FastPeriodDivisor (0-15) and the element's attention timer (node core).
 */
#ifndef HEALTH_SERVER_H
#define HEALTH_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#include "cfg_model.h"
#include "mesh_stack.h"

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef HEALTH_FAULT_MAX
#define HEALTH_FAULT_MAX 8u
#endif
#define HEALTH_FAST_PERIOD_DIVISOR_MAX 15u
/* Fault code 0x00 means "no fault". */
#define HEALTH_FAULT_NONE              0x00u

struct _health_server_t;

/* Runs self test test_id; false when the test is not known (the request is then
 * ignored). May raise faults. */
typedef bool (*health_server_test_pf)(struct _health_server_t *pserver, uint8_t test_id);

typedef struct _health_server_t
{
    mesh_model_info_t model; /* first member: the receive path finds the record from it */
    uint16_t company_id;
    uint8_t test_id;
    uint8_t fast_period_divisor;
    uint8_t cur_faults[HEALTH_FAULT_MAX];
    uint8_t cur_num;
    uint8_t reg_faults[HEALTH_FAULT_MAX];
    uint8_t reg_num;
    health_server_test_pf pf_test;
} health_server_t;

/* Clears the record, fills the model information and registers it on the element. */
bool health_server_reg(uint8_t element_index, health_server_t *pserver, uint16_t company_id,
                       health_server_test_pf pf_test);
/* A fault appears: added to the current and to the registered fault arrays (once;
 * refused when an array is full or for HEALTH_FAULT_NONE). */
bool health_server_fault_raise(health_server_t *pserver, uint8_t fault);
/* A fault is gone: removed from the current fault array only. */
void health_server_fault_clear(health_server_t *pserver, uint8_t fault);

/* The model's receive function. */
bool health_server_receive(mesh_msg_p pmesh_msg);
/* The model's publication callback: publishes Health Current Status; while a current
 * fault is present, returns the fast period (ms), else 0 (the publish period). */
int32_t health_server_pub(mesh_model_info_t *pmodel_info, bool retrans);

#ifdef __cplusplus
}
#endif

#endif /* HEALTH_SERVER_H */
