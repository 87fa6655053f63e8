/* What differs between the device image and the provisioner image of the two-role test:
 * the provisioning application's answers (pair_role_device.cpp, pair_role_provisioner.cpp). */
#pragma once

#include <cstdint>
#include <vector>

#include "mesh_provision.h"
#include "pair_api.h"

struct PairApp {
    std::vector<uint8_t> auth;  // the value given when asked
    bool answer = true;         // given by the application (else by the test)
    uint8_t start[5] = {};      // provisioner: the method
    uint8_t oob_priv[32] = {};
    uint8_t oob_pub[64] = {};
    bool oob = false;
};

extern PairApp pair_app;

uint8_t pair_role();
/* After restore, before prov_init: the provisioner's own network. */
int pair_role_configure(const pair_setup_t *setup);
bool pair_role_app(prov_cb_type_t type, prov_cb_data_t data);
extern "C" int pair_role_open_link(const uint8_t uuid[16]);
extern "C" int pair_role_dev_key_of(uint16_t addr, uint8_t out[16]);
