// The mesh stack's access layer on arbitrary decrypted access messages: the opcode
// parser and the delivery to models by destination, subscription and key binding.
//
// One node runs the way the simulator runs it, given the sample keys and address 0x0100,
// with a second element whose model subscribes to 0xC001 and to virtual entry 0.
// Input: octets 0-1 the destination (big-endian), octet 2 the key (bit 0: application
// key, else device key), the rest the access payload, handed over in a heap block of
// exactly its length.
//
// Properties: the parser takes 1, 2 or 3 octets, never more than there are, and agrees
// with access_opcode_len; 0x7F and cut-short opcodes are refused; a model only receives
// what its element address, subscription or fixed group names, with a key it may use,
// and sees the parsed opcode.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "mesh_samples.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace {

mesh_model_info_t model_a{};
struct Seen {
  const mesh_model_info_t* model;
  uint32_t opcode;
  uint16_t dst;
  bool akf;
};
std::vector<Seen> seen;

bool record(mesh_msg_p pmesh_msg) {
  seen.push_back({pmesh_msg->pmodel_info, pmesh_msg->access_opcode, pmesh_msg->dst,
                  pmesh_msg->akf != 0});
  return true;
}

void setup() {
  sim_app::Config cfg;
  sim_app::boot(cfg);
  host_rtos::run_for(host_rtos::ms(5));
  mesh_element_create(0);
  model_a.model_id = MESH_MODEL_TRANSFORM(0x1000);
  model_a.model_receive = record;
  mesh_model_reg(1, &model_a);
  sim_app::MeshSetup m;
  m.unicast_addr = 0x0100;
  m.iv_index = mesh_samples::iv_index;
  std::memcpy(m.net_key, mesh_samples::net_key, 16);
  std::memcpy(m.app_key, mesh_samples::app_key, 16);
  sim_app::mesh_setup(m);
  mesh_model_bind_one(&model_a, 0, true);
  mesh_model_sub(model_a.pmodel, 0xC001);
  mesh_node.vir_addr_list[0].vir_addr = 0xB529;
  mesh_node.vir_addr_list[0].count = 1;
  mesh_model_sub(model_a.pmodel, 0x8000);
  cfg_server_info()->model_receive = record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    setup();
    return true;
  }();
  (void)ready;
  fuzz::Reader in(data, size);
  const uint16_t dst = static_cast<uint16_t>(in.be_n(2));
  const bool akf = (in.u8() & 1) != 0;
  std::vector<uint8_t> payload = in.up_to(ACCESS_PAYLOAD_MAX_SIZE);
  auto buf = fuzz::block(payload.data(), payload.size());

  uint32_t opcode = 0xFFFFFFFFu;
  const uint8_t len = access_opcode_parse(buf.get(), static_cast<uint16_t>(payload.size()), &opcode);
  FUZZ_CHECK(len <= 3 && len <= payload.size());
  if (len == 0) {
    FUZZ_CHECK(opcode == 0xFFFFFFFFu);
    FUZZ_CHECK(payload.empty() || payload[0] == 0x7F || (payload[0] & 0x80) != 0);
  } else {
    FUZZ_CHECK(access_opcode_len(opcode) == len);
    FUZZ_CHECK(opcode < (1u << (8 * len)));
  }

  mesh_msg_t msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.pbuffer = buf.get();
  msg.msg_len = static_cast<uint16_t>(payload.size());
  msg.src = 0x0200;
  msg.dst = dst;
  msg.akf = akf;
  msg.app_key_index = 0;
  seen.clear();
  access_dispatch(&msg);
  for (const Seen& s : seen) {
    FUZZ_CHECK(len != 0);
    FUZZ_CHECK(s.opcode == opcode);
    if (s.model == cfg_server_info()) {
      FUZZ_CHECK(!s.akf);
      FUZZ_CHECK(dst == 0x0100 || dst >= 0xFFFC);
    } else {
      FUZZ_CHECK(s.model == &model_a && s.akf);
      FUZZ_CHECK(dst == 0x0101 || dst == 0xC001 || dst == 0x8000 || dst == 0xFFFF);
    }
  }
  return 0;
}
