// The lower transport's receive path (trans_receive) on arbitrary lower-transport PDUs:
// unsegmented access and control messages, Segment Acknowledgments (of a transmission
// in progress when the input asks for one), segments of any header and length from a
// few sources to the node's addresses, its subscriptions, fixed groups and foreign
// addresses, on the master or friendship credentials, with the virtual clock moving
// between PDUs so acknowledgment and incomplete timers fire.
//
// Input: octet 0 configures the node: bit 0 the friend role stores every message for a
// low power node (fn_cache_check), bit 1 a segmented transmission to 0003 runs, bit 2 the
// heartbeat subscription admits every message, bits 3-4 the replay list (0 real, 1
// answers -2, 2 answers -1). Then records, each: flags (bit 0 CTL, bits 1-3 destination,
// bit 4 friendship credentials, bit 5 the previous IV index, bits 6-7 time to let pass
// afterwards), source (bits 0-1) and TTL (bits 2-7), a 24-bit sequence number, a length
// and that many PDU octets. Every PDU is handed over in a heap block of exactly its size.
//
// Properties: nothing reads or writes beyond a PDU or a buffer (AddressSanitizer); every
// PDU the transport sends fits its scheduler buffer and an acknowledgment is 7 octets
// with opcode 0; no delivered access message is longer than the largest upper-transport
// PDU allows; the fakes see no misuse (a buffer given back twice, a foreign buffer); and
// once the transport and the node are torn down no heap block and no timer is left.
#include <cstring>

#include "fakes.h"
#include "fuzz_support.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "mesh_node_model.h"
#include "mesh_transport.h"

namespace {

using fakes::Bytes;
using fakes::state;

constexpr uint16_t kNode = 0x1201;
constexpr uint16_t kPeer = 0x0003;
constexpr uint32_t kIv = 0x12345678;
const uint16_t kSources[4] = {kPeer, 0x2345, 0x1234, 0x0777};
const uint16_t kDestinations[8] = {kNode, kNode + 1, 0xC105, 0xB529, 0xFFFF, 0xFFFD, kPeer, 0x0999};

mesh_model_info_t model_info;

void start_node(uint8_t config) {
  host_rtos::reset();
  host_log::reset();
  host_log::print(false);
  fakes::reset(8);
  mesh_node = mesh_node_t{};

  mesh_node_features_t features{};
  features.relay = MESH_FEATURE_ENABLE;
  features.fn = MESH_FEATURE_ENABLE;
  features.lpn = MESH_FEATURE_ENABLE;
  mesh_node_cfg_t cfg{};
  cfg.dev_key_num = 2;
  cfg.net_key_num = 3;
  cfg.app_key_num = 2;
  cfg.vir_addr_num = 2;
  cfg.rpl_num = 8;
  cfg.sub_addr_num = 4;
  cfg.proxy_num = 1;
  FUZZ_CHECK(mesh_node_cfg(features, &cfg));
  FUZZ_CHECK(mesh_element_create(0));
  FUZZ_CHECK(mesh_element_create(0));
  model_info = mesh_model_info_t{};
  model_info.model_id = MESH_MODEL_TRANSFORM(0x1000);
  model_info.model_send_cb = fakes::model_send_cb;
  FUZZ_CHECK(mesh_model_reg(0, &model_info));

  const Bytes net_key = fakes::hex("7dd7364cd842ad18c17c2b820c84c3d6");
  const Bytes app_key = fakes::hex("63964771734fbd76e3b40519d1d94a48");
  const Bytes dev_key = fakes::hex("9d6dd0e96eb25dc19a40ed9914f8f03f");
  const Bytes label = fakes::hex("0073e7e4d8b9440faf8415df4c56c0e1");
  const Bytes friendship_p = fakes::hex("01120123450000072f");
  FUZZ_CHECK(net_key_add(0x456, net_key.data()) == 0);
  FUZZ_CHECK(frnd_key_update(1, 0, friendship_p.data()));
  FUZZ_CHECK(app_key_add(0, 0x123, app_key.data()) == 0);
  mesh_model_bind_one(&model_info, 0, true);
  FUZZ_CHECK(dev_key_add(kNode, 2, dev_key.data()) >= 0);
  FUZZ_CHECK(dev_key_add(0x0777, 1, app_key.data()) >= 0); /* a node we configure */
  const uint16_t vir = vir_addr_add(label.data());
  FUZZ_CHECK(vir == 0);
  FUZZ_CHECK(mesh_model_sub(model_info.pmodel, 0xC105));
  FUZZ_CHECK(mesh_model_sub(model_info.pmodel, uint16_t(0x8000 | vir)));

  mesh_node.unicast_addr = kNode;
  mesh_node.node_state = PROV_NODE;
  mesh_node.iv_index = kIv;
  mesh_seq_set(0x000100);
  trans_init();

  state.fn_cache_check_result = (config & 1) != 0;
  if (config & 4) {
    for (uint16_t src : kSources)
      for (uint16_t dst : kDestinations) state.hb_filter.push_back({src, dst});
  }
  const uint8_t rpl_mode = (config >> 3) & 3;
  state.rpl_forced = rpl_mode != 0;
  state.rpl_forced_result = rpl_mode == 1 ? -2 : -1;

  if (config & 2) {
    static uint8_t payload[40];
    for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = uint8_t(i);
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pmodel_info = &model_info;
    msg.pbuffer = payload;
    msg.msg_len = sizeof(payload);
    msg.src = kNode;
    msg.dst = kPeer;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = 5;
    msg.akf = 1;
    FUZZ_CHECK(trans_send(&msg) == MESH_MSG_SEND_CAUSE_SUCCESS);
  }
}

void check_sent() {
  for (const fakes::Sent& s : state.sent) {
    FUZZ_CHECK(s.msg_offset == TRANS_PDU_OFFSET);
    FUZZ_CHECK(s.pdu.size() + TRANS_PDU_OFFSET <= GAP_SCHED_ADV_DATA_LEN);
    if (s.ctl && !s.pdu.empty() && s.pdu[0] == TRANS_SEG_ACK) FUZZ_CHECK(s.pdu.size() == TRANS_SEG_ACK_PDU_SIZE);
  }
  state.sent.clear();
  for (const fakes::Delivered& d : state.delivered) FUZZ_CHECK(d.payload.size() <= TRANS_SEG_ACCESS_PDU_MAX - 4);
  state.delivered.clear();
  state.control.clear();
  state.fn_cached.clear();
  FUZZ_CHECK(state.violations.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  start_node(in.u8());

  static const uint64_t kWaits[4] = {0, 100, 700, 11000};
  while (!in.empty()) {
    const uint8_t flags = in.u8();
    const uint8_t who = in.u8();
    const uint32_t seq = in.be_n(3);
    const size_t len = in.u8();
    const std::vector<uint8_t> pdu = in.up_to(len);

    auto buffer = fuzz::block(pdu.data(), pdu.size());
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = buffer.get();
    msg.msg_offset = 0;
    msg.msg_len = uint16_t(pdu.size());
    msg.ctl = flags & 1;
    msg.dst = kDestinations[(flags >> 1) & 7];
    msg.net_key_index = (flags & 0x10) ? 1 : 0;
    msg.iv_index = (flags & 0x20) ? kIv - 1 : kIv;
    msg.src = kSources[who & 3];
    msg.ttl = who >> 2;
    msg.seq = seq;
    msg.rssi = -50;
    const mesh_msg_t before = msg;
    trans_receive(&msg);
    FUZZ_CHECK(std::memcmp(&before, &msg, sizeof(msg)) == 0);

    fakes::complete_tasks();
    host_rtos::run_for(host_rtos::ms(kWaits[flags >> 6]));
    fakes::complete_tasks();
    check_sent();
  }

  trans_deinit();
  fakes::drop_tasks();
  mesh_node_deinit();
  FUZZ_CHECK(host_rtos::heap_live_count() == 0);
  FUZZ_CHECK(host_rtos::timer_count() == 0);
  FUZZ_CHECK(fakes::free_task_count() == 8);
  return 0;
}
