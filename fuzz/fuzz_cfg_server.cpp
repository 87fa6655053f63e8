// The Configuration Server's message parser and state changes on arbitrary sequences of
// device-key requests to a provisioned node (NetKey and AppKey 0 from the Mesh Profile
// samples, a Health Server on the primary element, a second element with a SIG model
// that can publish and a vendor model).
//
// Input: a sequence of requests, each one octet of flags (bit 0: received with TTL 0,
// bit 1: received on network key entry 1) and one octet of length n, then n octets of
// access payload (opcode first). Every payload is handed over in a heap block of
// exactly its length.
//
// Properties: at most one answer per request (besides heartbeats that a feature change
// triggers), from the primary element to the
// requester with the device key, on the subnet the request came on; every answer is a
// Configuration status that the Configuration Client parses; every virtual-address
// entry in use counts exactly the subscriptions and publications that refer to it; and
// the node gives back every heap block when it stops.
#include <cstring>
#include <vector>

#include "cfg_client.h"
#include "cfg_server.h"
#include "fuzz_support.h"
#include "health_server.h"
#include "mesh_node.h"
#include "sim_node_app.h"

namespace {

struct Answer {
  mesh_msg_t msg;
  std::vector<uint8_t> payload;
};
std::vector<Answer> answers;

int32_t pub_cb(mesh_model_info_t*, bool) { return 0; }

// Subscription and publication references of virtual-address entry idx.
uint32_t vir_refs(uint16_t idx) {
  uint32_t n = 0;
  const uint16_t form = static_cast<uint16_t>(0x8000u | idx);
  for (uint8_t i = 0; i < mesh_model_num(); ++i) {
    mesh_model_t* m = mesh_model_get_by_index(i);
    if (m->pub_params.pub_addr == form) ++n;
    for (auto* e = static_cast<mesh_addr_member_t*>(static_cast<void*>(m->sub_queue.pfirst));
         e != nullptr; e = e->pnext)
      if (e->mesh_addr == form) ++n;
  }
  return n;
}

}  // namespace

extern "C" mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg) {
  // Heartbeats triggered by a feature change are not answers.
  if (pmesh_msg->ctl) {
    FUZZ_CHECK(pmesh_msg->trans_opcode == 0x0A);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
  }
  const uint8_t* p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
  answers.push_back({*pmesh_msg, std::vector<uint8_t>(p, p + pmesh_msg->msg_len)});
  return MESH_MSG_SEND_CAUSE_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t net_key[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                                      0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
  static const uint8_t app_key[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                                      0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
  static const uint8_t net_key1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sim_app::Config cfg;
  sim_app::boot(cfg);
  sim_app::MeshSetup setup;
  setup.unicast_addr = 0x0100;
  std::memcpy(setup.net_key, net_key, 16);
  std::memcpy(setup.app_key, app_key, 16);
  sim_app::mesh_setup(setup);
  FUZZ_CHECK(net_key_add(1, net_key1) == 1);
  static health_server_t health;
  FUZZ_CHECK(health_server_reg(0, &health, 0x005D, nullptr));
  FUZZ_CHECK(mesh_element_create(0));
  static mesh_model_info_t a, v;
  a = mesh_model_info_t{};
  a.model_id = MESH_MODEL_TRANSFORM(0x1000);
  a.model_pub_cb = pub_cb;
  FUZZ_CHECK(mesh_model_reg(1, &a));
  v = mesh_model_info_t{};
  v.model_id = (0x0002u << 16) | 0x005Du;
  FUZZ_CHECK(mesh_model_reg(1, &v));
  compo_data_page0_header_t header = {0x005D, 1, 2};
  FUZZ_CHECK(compo_data_page0_gen(&header));
  cfg_server_init();

  fuzz::Reader in(data, size);
  while (!in.empty() && mesh_node.node_state == PROV_NODE) {
    const uint8_t flags = in.u8();
    const std::vector<uint8_t> payload = in.up_to(in.u8());
    auto buf = fuzz::block(payload.data(), payload.size());
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.pbuffer = buf.get();
    msg.msg_len = static_cast<uint16_t>(payload.size());
    msg.src = 0x0001;
    msg.dst = 0x0100;
    msg.ttl = (flags & 1) ? 0 : 5;
    msg.net_key_index = (flags & 2) ? 1 : 0;
    answers.clear();
    access_dispatch(&msg);

    FUZZ_CHECK(answers.size() <= 1);
    for (const Answer& ans : answers) {
      FUZZ_CHECK(ans.msg.src == 0x0100 && ans.msg.dst == 0x0001 && ans.msg.akf == 0);
      FUZZ_CHECK(ans.msg.net_key_index == msg.net_key_index);
      FUZZ_CHECK(ans.payload.size() <= ACCESS_PAYLOAD_MAX_SIZE);
      cfg_client_status_t status;
      static uint16_t list[256];
      FUZZ_CHECK(cfg_client_parse(0x0100, ans.payload.data(),
                                  static_cast<uint16_t>(ans.payload.size()), &status, list, 256));
    }
    for (uint16_t i = 0; mesh_node.node_state == PROV_NODE && i < mesh_node.vir_addr_num; ++i) {
      const vir_addr_t& e = mesh_node.vir_addr_list[i];
      if (e.vir_addr != 0) FUZZ_CHECK(e.count == vir_refs(i));
    }
  }
  answers.clear();
  FUZZ_CHECK(sim_app::shutdown().empty());
  return 0;
}
