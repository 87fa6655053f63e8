// The PB-ADV bearer's receive path (pb_adv_receive: link control, Generic Provisioning
// reassembly, acknowledgments) on arbitrary packet sequences, with time passing and the
// node's own transactions going out in between, on one node brought up like a simulator
// node. The advertising bearer here takes every packet at once: it checks it and completes
// its scheduler task.
//
// Input: octet 0 sets the scene (bit 0: the link is opened first by a Link Open from the
// provisioner; bit 1: this node opens a link as a provisioner and gets its Link Ack; bit 2:
// every Provisioning PDU received is sent back as a transaction; bit 3: the node is
// provisioned). Then records, each starting with an op octet:
//  - op & 3 == 0: a packet of (next octet % 32) octets from the input; with op bit 2 set
//    its first four octets are replaced by the current Link ID;
//  - op & 3 == 1: time passes, (next octet) x 100 ms;
//  - op & 3 == 2: this node sends a Provisioning PDU of (next octet) octets;
//  - op & 3 == 3: this node closes the link (reason: op >> 2).
// Every packet handed in is a heap block of exactly its size.
//
// Properties: every packet the bearer sends fits one advertisement and carries the
// link's ID; a delivered PDU is within the longest message the link can carry; after
// the link is released no buffer of it remains.
#include <cstddef>
#include <cstring>

#include "fuzz_support.h"
#include "gap_scheduler.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_bearer.h"
#include "mesh_node.h"
#include "provision_adv.h"
#include "sim_node_app.h"

namespace {

bool echo = false;

void bearer_event(prov_generic_cb_type_t type, uint8_t* pbuffer, uint16_t len) {
  if (type != PB_GENERIC_CB_MSG) return;
  FUZZ_CHECK(len <= 20 + 63 * 23);
  if (echo && len > 0) pb_adv_send(0, pbuffer, len);
}

void boot_once() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  sim_app::Config cfg;
  cfg.bg_scan = false;
  sim_app::boot(cfg);
  host_mesh::set_handler(MESH_PB_ADV_TIMEOUT, [](const mesh_inner_msg_t& msg) { pb_adv_handle_timeout(msg.parm); });
  std::memset(mesh_node.dev_uuid, 0x11, sizeof(mesh_node.dev_uuid));
  mesh_node.pb_adv_retrans_count = 1;
  mesh_node.pb_adv_retrans_steps = 1;
}

size_t pb_adv_blocks() {
  size_t n = 0;
  for (const auto& b : host_rtos::heap_live_blocks())
    if (b.func.rfind("pb_adv_", 0) == 0) n++;
  return n;
}

void put_link_id(uint8_t* p, uint32_t link_id) {
  p[0] = static_cast<uint8_t>(link_id >> 24);
  p[1] = static_cast<uint8_t>(link_id >> 16);
  p[2] = static_cast<uint8_t>(link_id >> 8);
  p[3] = static_cast<uint8_t>(link_id);
}

void receive(const uint8_t* data, size_t len) {
  auto pkt = fuzz::block(data, len);
  pb_adv_receive(pkt.get(), static_cast<uint8_t>(len));
}

}  // namespace

extern "C" {

bool bearer_send(bearer_pkt_type_t type, uint8_t* pdata, uint8_t len) {
  FUZZ_CHECK(type == BEARER_PKT_TYPE_MESH_PB_ADV);
  FUZZ_CHECK(len >= MESH_PB_ADV_PKT_HEADER_SIZE && len <= MESH_PB_ADV_PKT_SIZE_MAX);
  const uint8_t* p = pdata + MESH_PB_ADV_PKT_OFFSET;
  const uint32_t link_id = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  FUZZ_CHECK(link_id == pb_adv_ctx[0].link_id);
  gap_sched_task_p task = reinterpret_cast<gap_sched_task_p>(pdata - offsetof(gap_sched_task_t, adv_data));
  if (task->pf_cb != nullptr) task->pf_cb(task->cb_params, MESH_MSG_SEND_STAT_SENT, task->cb_data);
  gap_sched_task_free(pdata);
  return true;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boot_once();
  fuzz::Reader in(data, size);
  const uint8_t scene = in.u8();
  echo = (scene & 4) != 0;
  mesh_node.node_state = (scene & 8) ? PROV_NODE : UNPROV_DEVICE;
  pb_adv_init(bearer_event);

  const uint32_t opened_id = 0x0A0B0C0D;
  if (scene & 1) {
    uint8_t open[22];
    put_link_id(open, opened_id);
    open[4] = 0;
    open[5] = 0x03;
    std::memset(open + 6, 0x11, 16);
    receive(open, sizeof(open));
  } else if (scene & 2) {
    uint8_t uuid[16];
    std::memset(uuid, 0x22, sizeof(uuid));
    if (pb_adv_link_open(0, uuid)) {
      uint8_t ack[6];
      put_link_id(ack, pb_adv_ctx[0].link_id);
      ack[4] = 0;
      ack[5] = 0x07;
      receive(ack, sizeof(ack));
    }
  }

  while (!in.empty()) {
    const uint8_t op = in.u8();
    switch (op & 3) {
      case 0: {
        std::vector<uint8_t> pkt = in.up_to(in.u8() % 32);
        if ((op & 4) && pkt.size() >= 4) put_link_id(pkt.data(), pb_adv_ctx[0].link_id);
        receive(pkt.data(), pkt.size());
        break;
      }
      case 1:
        host_rtos::run_for(host_rtos::ms(100u * in.u8()));
        break;
      case 2: {
        std::vector<uint8_t> pdu = in.bytes(in.u8());
        pb_adv_send(0, pdu.empty() ? nullptr : pdu.data(), static_cast<uint16_t>(pdu.size()));
        break;
      }
      default:
        pb_adv_link_close(0, static_cast<uint8_t>(op >> 2));
        break;
    }
  }

  pb_adv_deinit();
  FUZZ_CHECK(pb_adv_blocks() == 0);
  FUZZ_CHECK(host_rtos::heap_bad_frees() == 0);
  return 0;
}

}  // extern "C"
