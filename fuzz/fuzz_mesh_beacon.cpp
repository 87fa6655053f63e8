// The beacon receiver (beacon_receive) on arbitrary received beacons, by a node set up
// from the first input octet: provisioned or not, its primary subnet's key in one of the
// Key Refresh states, an IV Update in progress or not, friendship credentials and a
// secondary subnet present or not, the time since the last IV change.
//
// Input: octet 0 chooses the node (bits 0-1: entry 0 in NORMAL1 with key A, UPDATE1 or
// REFRESH1 from A to B, NORMAL2 with B; bit 2: IV Update in progress; bit 3:
// unprovisioned; bit 4: friendship credentials derived from entry 0; bit 5: a secondary
// subnet with key C; bit 6: entry 0 is not the primary subnet; bit 7: just restored
// (tick count 48 weeks) rather than 192 hours after the last change). The rest is the
// received beacon (at most 255 octets), handed over in a heap block of exactly its
// length.
//
// Properties: the node's IV state and keys change only for a beacon whose Network ID
// and authentication value belong to one of the node's own keys (recomputed here with
// Mbed TLS); the IV state only moves forward, by at most 42 indexes; a key's state only
// takes refresh steps; an unprovisioned node, a beacon of another length and an unknown
// beacon type change nothing; an unprovisioned device beacon reaches the application
// with exactly the octets received after its type octet.
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "host_log.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_beacon.h"
#include "mesh_device_info.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_rpl.h"
#include "mesh_samples.h"
#include "mesh_security.h"

namespace {

// Key A is the sample network key; B and C are the other two keys of the samples.
constexpr uint8_t key_b[16] = {0xf7, 0xa2, 0xa4, 0x4f, 0x8e, 0x8a, 0x80, 0x29,
                               0x06, 0x4f, 0x17, 0x3d, 0xdc, 0x1e, 0x2b, 0x00};
constexpr uint8_t key_c[16] = {0x3b, 0xbb, 0x6f, 0x1f, 0xbd, 0x53, 0xe1, 0x57,
                               0x41, 0x7f, 0x30, 0x8c, 0xe7, 0xae, 0xc5, 0x8f};
constexpr uint16_t kNetKeyNum = 4;
constexpr uint16_t kAppKeyNum = 2;

struct Credentials {
  uint8_t net_id[8];
  uint8_t beacon_key[16];
};

const std::vector<Credentials>& credentials() {
  static const std::vector<Credentials> all = [] {
    std::vector<Credentials> v;
    for (const uint8_t* key : {mesh_samples::net_key, key_b, key_c}) {
      Credentials c{};
      mesh_k3(c.net_id, key);
      beacon_key_gen(c.beacon_key, key);
      v.push_back(c);
    }
    return v;
  }();
  return all;
}

// True when the secure network beacon body carries the Network ID and a correct
// authentication value of one of the three keys.
bool authentic(const uint8_t* body) {
  const mbedtls_cipher_info_t* aes = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
  for (const Credentials& c : credentials()) {
    if (std::memcmp(body + 1, c.net_id, 8) != 0) continue;
    uint8_t mac[16];
    if (mbedtls_cipher_cmac(aes, c.beacon_key, 128, body, 13, mac) != 0) continue;
    if (std::memcmp(mac, body + 13, 8) == 0) return true;
  }
  return false;
}

struct State {
  uint32_t iv_index;
  uint8_t iv_update_flag;
  std::vector<uint8_t> key_states;

  static State take() {
    State s{mesh_node.iv_index, mesh_node.iv_update_flag, {}};
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) s.key_states.push_back(mesh_node.net_key_list[i].key_state);
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i) s.key_states.push_back(mesh_node.app_key_list[i].key_state);
    return s;
  }
  bool operator==(const State& o) const {
    return iv_index == o.iv_index && iv_update_flag == o.iv_update_flag && key_states == o.key_states;
  }
};

// A refresh step or two from `from`, or no change.
bool refresh_successor(uint8_t from, uint8_t to) {
  static const uint8_t next[7] = {0, 1, 3, 4, 4, 6, 1};
  return to == from || to == next[from] || to == next[next[from]];
}

// Position of an IV state in the order ... normal N-1, in progress N, normal N ...
uint64_t iv_position(uint32_t iv_index, uint8_t flag) { return 2ull * iv_index - flag; }

struct UdbSeen {
  size_t calls = 0;
  const uint8_t* pdata = nullptr;
  uint8_t len = 0;
};
UdbSeen udb_seen;

void device_info(uint8_t* addr, uint8_t addr_type, int8_t rssi, device_info_t* info) {
  (void)addr;
  (void)addr_type;
  (void)rssi;
  FUZZ_CHECK(info->type == DEVICE_INFO_UDB);
  // Every octet handed on is read: AddressSanitizer watches the block's end.
  volatile uint8_t sum = 0;
  for (uint8_t i = 0; i < info->len; ++i) sum = uint8_t(sum + info->pdata[i]);
  udb_seen.calls++;
  udb_seen.pdata = info->pdata;
  udb_seen.len = info->len;
}

void node_setup(uint8_t sel) {
  host_rtos::reset();
  host_log::reset();
  host_log::print(false);
  host_mesh::reset();
  host_mesh::task_start();

  mesh_node = mesh_node_t{};
  mesh_node.seq_siv = MESH_SEQ_START_IV_UPDATE;
  mesh_node.ttl = MESH_TTL_DEFAULT;
  mesh_node.features.flash = 1;
  mesh_node.net_key_num = kNetKeyNum;
  mesh_node.net_key_list =
      static_cast<net_key_list_t*>(plt_zalloc(sizeof(net_key_list_t) * kNetKeyNum, RAM_TYPE_DATA_ON));
  mesh_node.app_key_num = kAppKeyNum;
  mesh_node.app_key_list =
      static_cast<app_key_list_t*>(plt_zalloc(sizeof(app_key_list_t) * kAppKeyNum, RAM_TYPE_DATA_ON));
  rpl_init(4);
  nmc_init();

  const uint16_t primary = (sel & 0x40) ? 5 : 0;
  net_key_add(primary, mesh_samples::net_key);
  app_key_add(0, 0, mesh_samples::app_key);
  const uint8_t phase = sel & 3;
  if (phase != 0) {
    net_key_update(0, primary, key_b);
    app_key_update(0, 0, 0, mesh_samples::dev_key);
  }
  for (uint8_t step = 1; step < phase; ++step) mesh_key_refresh(1, 0);
  if (sel & 0x10) frnd_key_update(net_key_available(), 0, mesh_samples::friendship_p);
  if (sel & 0x20) net_key_add(1, key_c);

  mesh_node.node_state = (sel & 0x08) ? UNPROV_DEVICE : PROV_NODE;
  mesh_node.unicast_addr = 0x0100;
  iv_index_set(mesh_samples::iv_index);
  mesh_node.iv_update_flag = (sel & 0x04) ? 1 : 0;
  iv_index_timer_start();
  if (!(sel & 0x80)) mesh_node.iv_timer_count = MESH_IV_INDEX_192H;
  pf_device_info_cb = device_info;
}

void node_release() {
  iv_index_timer_stop();
  for (uint16_t i = 0; i < mesh_node.app_key_num; ++i) app_key_delete(i);
  for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) net_key_delete(i);
  plt_free(mesh_node.net_key_list, RAM_TYPE_DATA_ON);
  plt_free(mesh_node.app_key_list, RAM_TYPE_DATA_ON);
  host_mesh::rpl_free();
  host_mesh::stack_free();
  host_mesh::task_stop();
  mesh_node = mesh_node_t{};
  FUZZ_CHECK(host_rtos::heap_live_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t sel = in.u8();
  const std::vector<uint8_t> beacon = in.up_to(255);
  node_setup(sel);

  const State before = State::take();
  udb_seen = UdbSeen{};
  auto block = fuzz::block(beacon.data(), beacon.size());
  uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  beacon_receive(addr, 0, -50, block.get(), uint8_t(beacon.size()));
  const State after = State::take();

  const size_t len = beacon.size();
  const bool provisioned = !(sel & 0x08);
  const bool snb = provisioned && len == MESH_BEACON_SNB_LEN && beacon[0] == MESH_BEACON_TYPE_SNB;
  const bool udb = provisioned && (len == MESH_BEACON_UDB_LEN || len == MESH_BEACON_UDB_LEN_URI) &&
                   beacon[0] == MESH_BEACON_TYPE_UNB;

  if (!(after == before)) {
    FUZZ_CHECK(snb);
    FUZZ_CHECK(authentic(beacon.data() + 1));
    FUZZ_CHECK(after.iv_index >= before.iv_index);
    FUZZ_CHECK(after.iv_index - before.iv_index <= 42);
    FUZZ_CHECK(iv_position(after.iv_index, after.iv_update_flag) >=
               iv_position(before.iv_index, before.iv_update_flag));
    for (size_t i = 0; i < before.key_states.size(); ++i) {
      FUZZ_CHECK(after.key_states[i] != 0 || before.key_states[i] == 0);
      if (before.key_states[i] != 0) FUZZ_CHECK(refresh_successor(before.key_states[i], after.key_states[i]));
    }
  }

  FUZZ_CHECK(udb_seen.calls == (udb ? 1u : 0u));
  if (udb) {
    FUZZ_CHECK(udb_seen.pdata == block.get() + 1);
    FUZZ_CHECK(udb_seen.len == len - 1);
  }

  node_release();
  return 0;
}
