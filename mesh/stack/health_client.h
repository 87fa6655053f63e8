/*
 * Health Client: requests to Health Servers (faults, self tests, fast period divisor,
 * attention), sent with an application key bound to the client model, and the parsing
 * of their status messages (and of the Current Status they publish) into one record
 * for the application's callback.
 */
#ifndef HEALTH_CLIENT_H
#define HEALTH_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "cfg_model.h"
#include "mesh_stack.h"

#ifdef __cplusplus
extern "C"
{
#endif

typedef struct
{
    uint16_t src;
    uint32_t opcode;        /* Current, Fault, Period or Attention Status */
    uint8_t test_id;        /* Current / Fault Status */
    uint16_t company_id;    /* Current / Fault Status */
    const uint8_t *pfaults; /* Current / Fault Status */
    uint8_t fault_num;
    uint8_t value; /* FastPeriodDivisor or Attention (seconds) */
} health_client_status_t;

typedef void (*health_client_cb_pf)(const health_client_status_t *pstatus);

bool health_client_reg(uint8_t element_index);
mesh_model_info_t *health_client_info(void);
void health_client_cb_set(health_client_cb_pf pf_cb);
/* Application key entry (local index, bound to the client) the requests go with. */
void health_client_app_key_set(uint16_t app_key_index);

bool health_client_receive(mesh_msg_p pmesh_msg);
/* Parses one Health status (opcode first); false for anything else or a wrong length. */
bool health_client_parse(uint16_t src, const uint8_t *pdata, uint16_t len,
                         health_client_status_t *pstatus);

/* Requests; ack false sends the unacknowledged variant where there is one. */
mesh_msg_send_cause_t health_fault_get(uint16_t dst, uint16_t company_id);
mesh_msg_send_cause_t health_fault_clear(uint16_t dst, uint16_t company_id, bool ack);
mesh_msg_send_cause_t health_fault_test(uint16_t dst, uint8_t test_id, uint16_t company_id,
                                        bool ack);
mesh_msg_send_cause_t health_period_get(uint16_t dst);
mesh_msg_send_cause_t health_period_set(uint16_t dst, uint8_t fast_period_divisor, bool ack);
mesh_msg_send_cause_t health_attn_get(uint16_t dst);
mesh_msg_send_cause_t health_attn_set(uint16_t dst, uint8_t attention, bool ack);

#ifdef __cplusplus
}
#endif

#endif /* HEALTH_CLIENT_H */
