// The mesh stack's proxy contexts: reassembly of proxy PDU segments written by a GATT
// client, the SAR timer, proxy configuration PDUs (authentication with the proxy nonce)
// and the proxy configuration messages that set the proxy filter.
//
// One node runs the way the simulator runs it, given the Mesh Profile's sample NetKey
// and address 0x0100. Context 0 is the server; context 1 plays a client whose writes go
// to the server and whose notifications come back from it. Input: octet 0 gives the
// server's ATT MTU (23 + its low 6 bits); then records, each starting with an octet
// whose low 2 bits choose: 0 a raw segment (next octet: length up to 127, then the
// octets) written to the server, 1 a proxy configuration message (next octet: length
// up to 63, then the message) secured by the client and sent through the SAR layer,
// 2 waiting past the SAR timeout, 3 a new connection.
//
// Properties: every write is accepted or refused exactly as a reference model of the
// SAR rules (a bounded buffer of 65 octets) says, and every complete PDU delivered is
// the one the model assembled; a configuration PDU authenticates only when the client
// secured it; the filter never holds more than its size; after the SAR timeout nothing
// is half received.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "mesh_samples.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace {

constexpr uint8_t kServer = 0;
constexpr uint8_t kClient = 1;
constexpr uint8_t kServerLink = 2;  // the link the server sees the client on
constexpr uint8_t kClientLink = 1;  // the link the client sees the server on

struct Model {
  bool busy = false;
  uint8_t type = 0;
  std::vector<uint8_t> buf;
  void reset() {
    busy = false;
    buf.clear();
  }
};

Model model;
std::vector<std::vector<uint8_t>> expected;  // PDUs the model completed (type first)
std::vector<std::vector<uint8_t>> delivered;  // PDUs the server delivered (type first)
bool client_secured = false;

// The reference model's answer for one segment written to the server.
bool model_write(const std::vector<uint8_t>& seg) {
  if (seg.empty()) {
    model.reset();
    return false;
  }
  const uint8_t sar = seg[0] >> 6, type = seg[0] & 0x3F;
  const std::vector<uint8_t> body(seg.begin() + 1, seg.end());
  if (sar <= 1) {
    if (model.busy || body.size() > MESH_PROXY_SAR_BUFFER_LEN) {
      model.reset();
      return false;
    }
    if (sar == 0) {
      std::vector<uint8_t> pdu{type};
      pdu.insert(pdu.end(), body.begin(), body.end());
      expected.push_back(pdu);
      return true;
    }
    model.busy = true;
    model.type = type;
    model.buf = body;
    return true;
  }
  if (!model.busy || model.type != type || model.buf.size() + body.size() > MESH_PROXY_SAR_BUFFER_LEN) {
    model.reset();
    return false;
  }
  model.buf.insert(model.buf.end(), body.begin(), body.end());
  if (sar == 3) {
    std::vector<uint8_t> pdu{type};
    pdu.insert(pdu.end(), model.buf.begin(), model.buf.end());
    expected.push_back(pdu);
    model.reset();
  }
  return true;
}

void reconnect() {
  proxy_ctx_set_link(kServer, kServerLink);
  proxy_ctx_set_link(kClient, kClientLink);
  model.reset();
}

void write_to_server(const std::vector<uint8_t>& seg) {
  auto buf = fuzz::block(seg.data(), seg.size());
  const bool want = model_write(seg);
  const bool got = proxy_ctx_receive(kServer, buf.get(), static_cast<uint16_t>(seg.size()));
  FUZZ_CHECK(got == want);
  if (!got) reconnect();  // the server closes the link; the client connects again
}

bool client_send(uint8_t link, uint8_t* pdata, uint16_t len) {
  FUZZ_CHECK(link == kClientLink);
  write_to_server(std::vector<uint8_t>(pdata, pdata + len));
  return true;
}

bool server_send(uint8_t link, uint8_t* pdata, uint16_t len) {
  FUZZ_CHECK(link == kServerLink);
  FUZZ_CHECK(len >= 1 && len <= MESH_PROXY_SAR_BUFFER_LEN + 1);
  auto buf = fuzz::block(pdata, len);
  // The client reassembles what the server notifies; it never breaks the SAR rules.
  FUZZ_CHECK(proxy_ctx_receive(kClient, buf.get(), len));
  return true;
}

bool server_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t* pvalue, uint16_t len) {
  FUZZ_CHECK(ctx_id == kServer);
  FUZZ_CHECK(len <= MESH_PROXY_SAR_BUFFER_LEN);
  std::vector<uint8_t> pdu{static_cast<uint8_t>(type)};
  pdu.insert(pdu.end(), pvalue, pvalue + len);
  delivered.push_back(pdu);
  if (type != PROXY_PDU_TYPE_PROXY_CFG) return true;
  auto buf = fuzz::block(pvalue, len);
  if (!proxy_cfg_receive(kServer, buf.get(), len)) return true;
  FUZZ_CHECK(client_secured);
  FUZZ_CHECK(len >= 18);
  if (!proxy_cfg_handle_msg(kServer, buf.get() + 9, static_cast<uint16_t>(len - 17))) reconnect();
  uint8_t filter_type = 0xFF;
  FUZZ_CHECK(proxy_filter_get(kServer, &filter_type, nullptr, 0) <= MESH_PROXY_FILTER_SIZE);
  FUZZ_CHECK(filter_type <= 1);
  return true;
}

bool client_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t* pvalue, uint16_t len) {
  FUZZ_CHECK(ctx_id == kClient);
  // The server sends only Filter Status answers, secured for the client.
  FUZZ_CHECK(type == PROXY_PDU_TYPE_PROXY_CFG);
  FUZZ_CHECK(proxy_cfg_receive(kClient, pvalue, len));
  FUZZ_CHECK(len == 9 + 4 + 8 && pvalue[9] == PROXY_CFG_OPCODE_FILTER_STATUS);
  return true;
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
  proxy_ctx_init(2);
  FUZZ_CHECK(proxy_ctx_allocate(server_send, server_receive) == kServer);
  FUZZ_CHECK(proxy_ctx_allocate(client_send, client_receive) == kClient);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    setup();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  fuzz::Reader in(data, size);
  reconnect();
  expected.clear();
  delivered.clear();
  const uint16_t mtu = static_cast<uint16_t>(23 + (in.u8() & 0x3F));
  FUZZ_CHECK(proxy_ctx_set_mtu(kServer, mtu));
  while (!in.empty()) {
    const uint8_t op = in.u8();
    switch (op & 3) {
      case 0: {
        const uint8_t n = in.u8() & 0x7F;
        write_to_server(in.up_to(n));
        break;
      }
      case 1: {
        std::vector<uint8_t> msg = in.up_to(in.u8() & 0x3F);
        if (msg.empty()) break;
        client_secured = true;
        proxy_cfg_msg_send(kClient, 0, msg.data(), static_cast<uint8_t>(msg.size()));
        client_secured = false;
        break;
      }
      case 2:
        host_rtos::run_for(host_rtos::ms(MESH_PROXY_SAR_TIMEOUT_PERIOD + 100));
        FUZZ_CHECK(!proxy_ctx_sar_busy(kServer));
        model.reset();
        break;
      default:
        reconnect();
        break;
    }
    FUZZ_CHECK(delivered == expected);
  }
  return 0;
}
