// The mesh stack's receive path for advertising reports: bearer_adv_receive walks the AD
// structures of the report and hands network PDUs to the network layer, which matches
// NIDs, de-obfuscates, authenticates, applies the cache, own-source and IV index rules,
// relays and hands the lower-transport PDU to the transport.
//
// One node runs the way the simulator runs it (host stack, scheduler, mesh task), given
// the Mesh Profile's sample NetKey (master and friendship credentials) and address
// 0x0100. Input: octet 0 sets the relay feature (bit 0), the IV index's lowest bit (bit
// 1), the report's advertising type (bit 2: connectable instead of non-connectable) and
// whether the rest is one network PDU (bit 3 clear: wrapped in an AD structure of type
// 0x2A here) or a whole advertising report as received.
//
// Properties: what reaches the transport is exactly what one of the report's network
// PDUs opens to under the sample credentials with the IV index its IVI bit selects
// (opened here with the toolbox's primitives, following the standard), sits at offset 9
// of a network PDU, is at least one octet long and leaves room for the NetMIC; nothing
// comes from connectable advertising or from the node's own address; and relays
// complete and give their tasks back.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "mesh_samples.h"
#include "mesh_security.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace {

struct Delivered {
  mesh_msg_t msg;
  std::vector<uint8_t> pdu;
};
std::vector<Delivered> delivered;

// Opens a network PDU with one set of credentials the way the standard defines it and
// compares the result with what was delivered.
bool opens_to(const std::vector<uint8_t>& pdu, const uint8_t* p, uint8_t p_len, uint32_t node_iv,
              const Delivered& d) {
  uint8_t enc[16], priv[16];
  const uint8_t nid = mesh_k2(enc, priv, mesh_samples::net_key, p, p_len);
  if (pdu.size() < 14 || pdu.size() > 29 || (pdu[0] & 0x7F) != nid) return false;
  const uint32_t iv = ((node_iv & 1) == (pdu[0] >> 7)) ? node_iv : node_iv - 1;
  std::vector<uint8_t> x = pdu;
  uint8_t counter[16], nonce[13];
  privacy_counter_gen(counter, iv, &x[7]);
  net_obfuscate(&x[1], &x[1], priv, counter);
  const bool ctl = (x[1] & 0x80) != 0;
  const size_t mic = ctl ? 8 : 4;
  if (x.size() < 9 + 1 + mic) return false;
  const uint8_t ttl = x[1] & 0x7F;
  const uint32_t seq = (uint32_t(x[2]) << 16) | (uint32_t(x[3]) << 8) | x[4];
  const uint16_t src = static_cast<uint16_t>((x[5] << 8) | x[6]);
  net_nonce_gen(nonce, ctl, ttl, seq, src, iv);
  if (!net_decrypt(enc, nonce, &x[7], &x[7], static_cast<uint16_t>(x.size() - 7 - mic), ctl)) return false;
  const uint16_t dst = static_cast<uint16_t>((x[7] << 8) | x[8]);
  const std::vector<uint8_t> transport(x.begin() + 9, x.end() - static_cast<long>(mic));
  return d.msg.ctl == ctl && d.msg.ttl == ttl && d.msg.seq == seq && d.msg.src == src &&
         d.msg.dst == dst && d.msg.iv_index == iv && d.pdu == transport;
}

bool authenticates(const std::vector<std::vector<uint8_t>>& pdus, uint32_t node_iv, const Delivered& d) {
  const uint8_t master = 0;
  for (const auto& pdu : pdus) {
    if (opens_to(pdu, &master, 1, node_iv, d) ||
        opens_to(pdu, mesh_samples::friendship_p, sizeof(mesh_samples::friendship_p), node_iv, d))
      return true;
  }
  return false;
}

// The network PDUs of a non-connectable report: AD structures of type 0x2A that fit.
std::vector<std::vector<uint8_t>> network_pdus(const std::vector<uint8_t>& report) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < report.size();) {
    const size_t len = report[pos];
    if (len == 0 || pos + 1 + len > report.size()) break;
    if (report[pos + 1] == 0x2A)
      out.emplace_back(report.begin() + static_cast<long>(pos + 2),
                       report.begin() + static_cast<long>(pos + 1 + len));
    pos += 1 + len;
  }
  return out;
}

void setup() {
  sim_app::Config cfg;
  sim_app::boot(cfg);
  host_rtos::run_for(host_rtos::ms(5));
  sim_app::MeshSetup m;
  m.unicast_addr = 0x0100;
  m.iv_index = mesh_samples::iv_index;
  std::memcpy(m.net_key, mesh_samples::net_key, 16);
  std::memcpy(m.app_key, mesh_samples::app_key, 16);
  sim_app::mesh_setup(m);
  uint16_t frnd = net_key_available();
  frnd_key_update(frnd, 0, mesh_samples::friendship_p);
}

}  // namespace

extern "C" {

void trans_receive(mesh_msg_p pmesh_msg) {
  const uint8_t* p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
  delivered.push_back({*pmesh_msg, std::vector<uint8_t>(p, p + pmesh_msg->msg_len)});
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    setup();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  mesh_node.features.relay = (flags & 1) ? MESH_FEATURE_ENABLE : MESH_FEATURE_DISABLE;
  mesh_node.iv_index = mesh_samples::iv_index | ((flags >> 1) & 1);
  const uint8_t adv_type = (flags & 4) ? GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED
                                       : GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE;
  std::vector<uint8_t> report = in.up_to(255);
  if ((flags & 8) == 0) {
    if (report.size() > 254) report.resize(254);
    report.insert(report.begin(), {static_cast<uint8_t>(report.size() + 1), 0x2A});
  }
  delivered.clear();
  nmc_clear();
  // The report in a heap block of exactly its length, as the scheduler hands it over.
  auto buf = fuzz::block(report.data(), report.size());
  uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  bearer_adv_receive(adv_type, addr, 0, -40, buf.get(), static_cast<uint8_t>(report.size()));
  for (const Delivered& d : delivered) {
    FUZZ_CHECK(d.msg.msg_offset == 9);
    FUZZ_CHECK(d.msg.msg_len >= 1);
    FUZZ_CHECK(9 + d.msg.msg_len + (d.msg.ctl ? 8 : 4) <= 29);
    FUZZ_CHECK(d.msg.src != 0x0100);
    FUZZ_CHECK(d.msg.src != 0 && d.msg.src < 0x8000);
    FUZZ_CHECK(d.msg.dst != 0);
    FUZZ_CHECK(adv_type == GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE);
    FUZZ_CHECK(authenticates(network_pdus(report), mesh_node.iv_index, d));
  }
  // Relays complete and give their scheduler tasks back.
  host_rtos::run_for(host_rtos::ms(400));
  FUZZ_CHECK(mesh_node.relay_parallel_num == 0);
  return 0;
}

}  // extern "C"
