/*
 * The boundary between the two-role test and one loaded node image: a device image
 * (lattice with the device role) or a provisioner image (lattice with the provisioner
 * role), built from the same sources. Besides the simulator's node table
 * (sim_node_bind, sim_node_api.h: start, clock, radio), an image exports
 * prov_pair_bind: the node's firmware start, its provisioning application's answers,
 * and what the test observes.
 *
 * Plain C: the test and the images are built separately and share only this header.
 */
#ifndef PAIR_API_H
#define PAIR_API_H

#include <stddef.h>
#include <stdint.h>

#include "sim_node_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAIR_API_VERSION 1u

enum
{
    PAIR_ROLE_DEVICE = 0,
    PAIR_ROLE_PROVISIONER = 1
};

typedef struct
{
    uint8_t uuid[16];
    uint8_t elements;
    uint8_t caps[11];    /* device: the Capabilities parameters as on the wire */
    uint8_t net_key[16]; /* provisioner: the network it hands over */
    uint16_t key_index;
    uint32_t iv_index;
    uint16_t own_addr; /* provisioner: its own address as a provisioned node */
} pair_setup_t;

/* One application callback of the provisioning role. */
typedef struct
{
    uint8_t type;  /* prov_cb_type_t */
    uint8_t a;     /* link state, or failure type */
    uint8_t b;     /* failure detail */
    uint16_t addr; /* completion: unicast address */
    uint64_t at_ns;
} pair_event_t;

typedef struct
{
    uint8_t role;
    uint8_t node_state;
    uint16_t unicast_addr;
    uint32_t iv_index;
    uint8_t iv_update_flag;
    uint8_t dev_key0_used;
    uint8_t dev_key0_elements;
    uint16_t dev_key0_addr;
    uint8_t dev_key0[16];
    uint8_t net_key_state;
    uint16_t net_key_index;
    uint8_t net_key[16]; /* the transmit key of entry 0 */
    uint8_t fsm;
    uint8_t link_check; /* PB-ADV link opening or open */
    uint8_t scratch;    /* procedure scratch allocated */
    uint8_t public_key[64];
    uint32_t heap_live;
    uint32_t prov_blocks;   /* live blocks of the provisioning core (scratch, timer) */
    uint32_t pb_adv_blocks; /* live blocks of the PB-ADV bearer (its buffers) */
    uint32_t udb_sent;
    uint32_t snb_sent;
} pair_state_t;

typedef struct
{
    uint8_t role;
    /* Power on: the simulator node's start (clock, host stack, scheduler, radio port)
     * with the mesh task's provisioning handlers. 0 on success. */
    int (*boot)(const sim_host_api_t *host, const sim_node_config_t *cfg);
    /* Power off: the node and its procedure released, the host stopped; the number of
     * heap blocks left behind. */
    size_t (*halt)(void);
    /* The firmware's start: configuration, elements, storage restored, role started,
     * beacons of an unprovisioned device. 0 on success. */
    int (*configure)(const pair_setup_t *setup);
    /* Provisioner: the method it chooses for the device (5 Start parameters). */
    void (*set_start)(const uint8_t start[5]);
    /* The value the application gives when asked (the device's output or the typed
     * input, the provisioner's shown or typed value, a static value); with answer 0 the
     * test gives it itself through auth_value_set. */
    void (*set_auth)(const uint8_t *value, uint8_t len, int answer);
    int (*auth_value_set)(const uint8_t *value, uint8_t len);
    /* Device: the key pair printed on it, put in place when the provisioner reads it
     * out of band. Provisioner: the device's key read out of band (priv unused). */
    void (*set_oob_key)(const uint8_t priv[32], const uint8_t pub[64]);
    /* Provisioner: opens a PB-ADV link; Invite follows the link-opened event. */
    int (*open_link)(const uint8_t uuid[16]);
    /* Provisioner: the device key of the device at addr (0 when known). */
    int (*dev_key_of)(uint16_t addr, uint8_t out[16]);
    size_t (*events)(pair_event_t *out, size_t max);
    void (*state)(pair_state_t *out);
    /* Power off and on at now_ns: only the stored image is kept; then configure. */
    int (*power_cycle)(uint64_t now_ns, const pair_setup_t *setup);
    uint32_t (*log_count)(const char *text);
} pair_api_t;

typedef int (*prov_pair_bind_fn)(uint32_t version, pair_api_t *api);
int prov_pair_bind(uint32_t version, pair_api_t *api);

#ifdef __cplusplus
}
#endif

#endif /* PAIR_API_H */
