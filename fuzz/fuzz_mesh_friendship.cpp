// The friendship control message parser (frnd_msg_parse) and the two roles' handling of
// arbitrary friendship control messages, with the friend queue fed arbitrary messages
// for its low power nodes, and the virtual clock moving between them so the offer, poll,
// clear and poll-timeout timers fire.
//
// Input: octet 0 configures the node: bit 0 friend (0x2345, a friendship with LPN 0x1201
// set up first) or low power node (0x1201, looking for a friend), bits 1-3 the friend
// queue size (2 + the value). Then records, each: flags (bits 0-1 kind: 0 a control PDU
// through the lower transport, 1 the parameters straight to fn_handle_msg and
// lpn_handle_msg, 2 any lower-transport PDU through the lower transport (CTL from the
// opcode octet's bit 7), 3 only time; bits 2-3 network key: master, the friendship's,
// another subnet's, out of range; bits 4-5 destination: the node, all friends, group
// c001, the peer; bits 6-7 time to let pass afterwards), source (bits 0-2: 1201, 1202,
// 2345, 2fe3, c001, 0000, 0003, 7fff), TTL (bits 3-6) and the key slot that decrypted it
// (bit 7), opcode, length and that many octets. Every message is handed over in a heap
// block of exactly its size.
//
// Properties: the parser reads nothing beyond a message (AddressSanitizer) and what it
// accepts encodes back to the same octets; every friend queue keeps exactly queue_size
// entries between the queue and its free list, with a correct tail; no subscription
// list grows beyond 10; a slot in use always owns friendship credentials derived from
// its master key; the LPN never counts more than 8 unanswered polls; every PDU sent fits
// its scheduler buffer; the fakes see no misuse; and after tear-down no heap block,
// timer or scheduler task is left.
#include <cstring>

#include "fakes.h"
#include "friendship_fn.h"
#include "friendship_lpn.h"
#include "fuzz_support.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "mesh_node_model.h"
#include "mesh_transport.h"

namespace {

using fakes::Bytes;
using fakes::state;

constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kLpn = 0x1201;
constexpr uint32_t kIv = 0x12345678;
constexpr size_t kTasks = 16;
const uint16_t kSources[8] = {kLpn, kLpn + 1, kFriend, 0x2fe3, 0xC001, 0x0000, 0x0003, 0x7fff};

bool is_friend = false;
uint16_t node_addr = 0;
mesh_model_info_t model_info;

void start_node(uint8_t config) {
  host_rtos::reset();
  host_log::reset();
  host_log::print(false);
  fakes::reset(kTasks);
  mesh_node = mesh_node_t{};
  fn_ctx = fn_ctx_t{};
  is_friend = (config & 1) != 0;
  node_addr = is_friend ? kFriend : kLpn;

  mesh_node_features_t features{};
  mesh_node_cfg_t cfg{};
  cfg.dev_key_num = 1;
  cfg.net_key_num = 5;
  cfg.app_key_num = 1;
  cfg.vir_addr_num = 1;
  cfg.rpl_num = 8;
  cfg.sub_addr_num = 2;
  cfg.proxy_num = 1;
  FUZZ_CHECK(mesh_node_cfg(features, &cfg));
  FUZZ_CHECK(mesh_element_create(0));
  model_info = mesh_model_info_t{};
  model_info.model_id = MESH_MODEL_TRANSFORM(0x1000);
  FUZZ_CHECK(mesh_model_reg(0, &model_info));
  const Bytes net_key = fakes::hex("7dd7364cd842ad18c17c2b820c84c3d6");
  const Bytes net_key2 = fakes::hex("00112233445566778899aabbccddeeff");
  const Bytes app_key = fakes::hex("63964771734fbd76e3b40519d1d94a48");
  FUZZ_CHECK(net_key_add(0x456, net_key.data()) == 0);
  FUZZ_CHECK(net_key_add(0x457, net_key2.data()) == 1);
  FUZZ_CHECK(app_key_add(0, 0x123, app_key.data()) == 0);
  mesh_node.unicast_addr = node_addr;
  mesh_node.node_state = PROV_NODE;
  mesh_node.iv_index = kIv;
  mesh_node.iv_timer_count = MESH_IV_INDEX_192H;
  mesh_seq_set(0x000100);
  trans_init();

  if (is_friend) {
    fn_params_t params{uint8_t(2 + ((config >> 1) & 7))};
    FUZZ_CHECK(fn_init(2, &params, nullptr));
    /* A friendship with 1201 to start from. */
    frnd_req_t req{};
    req.criteria.min_queue_size_log = 1;
    req.rx_delay = 20;
    req.poll_to = 50;
    req.element_num = 2;
    req.pr_addr = 0x2fe3; /* a previous friend that can confirm the Friend Clear */
    fn_handle_frnd_req(kLpn, &req, -50, 0);
    host_rtos::run_for(host_rtos::ms(500)); /* the offer goes out after 100 ms */
    fn_handle_frnd_poll(kLpn, 0, fn_ctx.frnd_info[0].frnd_key_index);
    FUZZ_CHECK(fn_ctx.frnd_info[0].frnd_state == FN_FSM_ESTABLISHED);
    FUZZ_CHECK(fn_lpn_sub_add(0, 0xC001) == 0);
  } else {
    FUZZ_CHECK(lpn_init(2, nullptr));
    lpn_req_params_t params{};
    params.poll_interval = 10;
    params.poll_timeout = 100;
    params.criteria.min_queue_size_log = 2;
    FUZZ_CHECK(lpn_req(0, 0, &params) == LPN_REQ_REASON_SUCCESS);
  }
}

/* The network key entry of flags bits 2-3. */
uint16_t key_of(uint8_t sel) {
  switch (sel & 3) {
    case 0:
      return 0;
    case 1: {
      uint16_t k = 0;
      if (is_friend) {
        k = fn_ctx.frnd_info[0].frnd_key_index;
      } else if (lpn_frnd_info_get(0) != nullptr) {
        k = lpn_frnd_info_get(0)->frnd_key_index;
      }
      return k < mesh_node.net_key_num ? k : 2;
    }
    case 2:
      return 1;
    default:
      return uint16_t(mesh_node.net_key_num + 3);
  }
}

uint16_t dst_of(uint8_t sel) {
  const uint16_t dsts[4] = {node_addr, 0xFFFD, 0xC001, uint16_t(is_friend ? kLpn : kFriend)};
  return dsts[sel & 3];
}

void check_parser(uint8_t opcode, const std::vector<uint8_t> &params) {
  auto buffer = fuzz::block(params.data(), params.size());
  frnd_msg_t msg;
  if (!frnd_msg_parse(opcode, params.empty() ? nullptr : buffer.get(), uint16_t(params.size()), &msg)) return;
  uint8_t out[1 + FRND_SUB_LIST_LEN_MAX + 4];
  const uint8_t len = frnd_msg_build(&msg, out);
  FUZZ_CHECK(len >= 1 && len <= 1 + FRND_SUB_LIST_LEN_MAX);
  FUZZ_CHECK(out[0] == opcode);
  /* A subscription list of even length drops its trailing octet. */
  size_t expect = params.size();
  if ((opcode == TRANS_FRND_SUB_LIST_ADD || opcode == TRANS_FRND_SUB_LIST_RM) && expect % 2 == 0) --expect;
  FUZZ_CHECK(size_t(len - 1) == expect);
  FUZZ_CHECK(std::memcmp(out + 1, params.data(), expect) == 0);
}

void check_invariants() {
  for (uint8_t i = 0; i < fn_ctx.lpn_num; ++i) {
    const fn_frnd_info_t &s = fn_ctx.frnd_info[i];
    size_t len = 0;
    const fn_cache_pkt_t *last = nullptr;
    for (const fn_cache_pkt_t *p = s.frnd_queue.head; p != nullptr; p = p->pnext) {
      FUZZ_CHECK(p->pkt_len >= 1 && p->pkt_len <= FN_CACHE_PKT_LEN_MAX);
      last = p;
      FUZZ_CHECK(++len <= fn_ctx.queue_size);
    }
    size_t free_len = 0;
    for (const fn_cache_pkt_t *p = s.frnd_queue.free_list; p != nullptr; p = p->pnext)
      FUZZ_CHECK(++free_len <= fn_ctx.queue_size);
    FUZZ_CHECK(free_len == s.frnd_queue.free_count);
    FUZZ_CHECK(len + free_len == fn_ctx.queue_size);
    FUZZ_CHECK(s.frnd_queue.tail == last);
    FUZZ_CHECK(s.sub_count <= MESH_FRIENDSHIP_SUB_LIST_SIZE);
    FUZZ_CHECK(s.sub_list.count == s.sub_count);
    FUZZ_CHECK(s.frnd_state <= FN_FSM_ESTABLISHED);
    if (s.frnd_state != FN_FSM_IDLE) {
      FUZZ_CHECK(s.frnd_key_index < mesh_node.net_key_num);
      const net_key_list_t &k = mesh_node.net_key_list[s.frnd_key_index];
      FUZZ_CHECK(k.key_state != MESH_KEY_STATE_INVALID);
      FUZZ_CHECK(k.net_key_index_g == (0x8000u | s.master_key_index));
    }
  }
  for (uint8_t i = 0; lpn_frnd_info_get(i) != nullptr; ++i) {
    const lpn_frnd_info_t &s = *lpn_frnd_info_get(i);
    FUZZ_CHECK(s.poll_count <= MESH_LPN_FRND_POLL_TIMES);
    if (s.lpn_state == LPN_FSM_POLL || s.lpn_state == LPN_FSM_ESTABLISHED) {
      FUZZ_CHECK(s.frnd_key_index < mesh_node.net_key_num);
      FUZZ_CHECK(mesh_node.net_key_list[s.frnd_key_index].net_key_index_g == (0x8000u | s.master_key_index));
      FUZZ_CHECK(s.offer_src != 0);
    }
  }
  for (const fakes::Sent &s : state.sent) {
    FUZZ_CHECK(!s.pdu.empty());
    FUZZ_CHECK(s.pdu.size() + TRANS_PDU_OFFSET <= GAP_SCHED_ADV_DATA_LEN);
  }
  state.sent.clear();
  state.delivered.clear();
  FUZZ_CHECK(state.violations.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  start_node(in.u8());

  static const uint64_t kWaits[4] = {0, 30, 450, 5000};
  uint32_t seq = 0x000200;
  while (!in.empty()) {
    const uint8_t flags = in.u8();
    const uint8_t who = in.u8();
    const uint8_t opcode = in.u8() & 0x7F;
    const size_t len = in.u8();
    const std::vector<uint8_t> params = in.up_to(len);
    const uint16_t src = kSources[who & 7];
    const uint8_t ttl = (who >> 3) & 0x0F;
    const uint16_t key = key_of(flags >> 2);
    const uint16_t dst = dst_of(flags >> 4);

    check_parser(opcode, params);
    switch (flags & 3) {
      case 0:
      case 2: {
        /* Kind 0: a control PDU; kind 2: the octets are the whole PDU. */
        std::vector<uint8_t> pdu;
        bool ctl = true;
        if ((flags & 3) == 0) {
          pdu.push_back(opcode);
        } else {
          ctl = (opcode & 1) != 0;
        }
        pdu.insert(pdu.end(), params.begin(), params.end());
        if (pdu.empty()) break;
        auto buffer = fuzz::block(pdu.data(), pdu.size());
        mesh_msg_t msg{};
        mesh_msg_cfg(&msg);
        msg.pbuffer = buffer.get();
        msg.msg_len = uint16_t(pdu.size());
        msg.src = src;
        msg.dst = dst;
        msg.seq = seq++;
        msg.iv_index = kIv;
        msg.ttl = ttl;
        msg.ctl = ctl;
        msg.net_key_index = key;
        msg.net_key_loop = (who >> 7) & 1;
        msg.rssi = int8_t(-40 - (who & 0x3F));
        if (msg.net_key_index < mesh_node.net_key_num) trans_receive(&msg);
        break;
      }
      case 1: {
        auto buffer = fuzz::block(params.data(), params.size());
        mesh_msg_t msg{};
        mesh_msg_cfg(&msg);
        msg.pbuffer = buffer.get();
        msg.msg_len = uint16_t(params.size());
        msg.src = src;
        msg.dst = dst;
        msg.seq = seq++;
        msg.iv_index = kIv;
        msg.ttl = ttl;
        msg.ctl = 1;
        msg.trans_opcode = opcode;
        msg.net_key_index = key;
        msg.rssi = -60;
        if (mesh_node.features.fn == MESH_FEATURE_ENABLE) (void)fn_handle_msg(&msg);
        if (mesh_node.features.lpn == MESH_FEATURE_ENABLE) (void)lpn_handle_msg(&msg);
        break;
      }
      default:
        break;
    }
    check_invariants();
    host_rtos::run_for(host_rtos::ms(kWaits[flags >> 6]));
    check_invariants();
  }

  fn_deinit();
  lpn_deinit();
  trans_deinit();
  fakes::drop_tasks();
  mesh_node_deinit();
  FUZZ_CHECK(host_rtos::heap_live_count() == 0);
  FUZZ_CHECK(host_rtos::timer_count() == 0);
  FUZZ_CHECK(fakes::free_task_count() == kTasks);
  return 0;
}
