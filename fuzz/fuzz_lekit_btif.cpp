// lekit's extension hook (lekit_handle_btif_msg) on arbitrary upward messages, delivered
// through the simulated host stack the way the chip's stack delivers them: hook first,
// then the stack's own handling of what the hook did not consume.
//
// Input: a sequence of records. Octet 0 picks a message type (or the creation of a link
// so that disconnections can name a real one); the fields follow. Messages with a
// variable part are built as the stack builds them: the length field says how many
// octets follow, and the allocation holds exactly that many.
//
// Between the messages the input also calls the library's public functions (extended
// advertising and scanning, credit-based channels, bonds, reset, random addresses) with
// values inside and outside their tables, lets the simulated controller answer on the
// virtual clock, and hands the stack link-layer data and extended advertising PDUs of
// its own choosing.
//
// Properties: each message reaches the stack's own handling exactly when the routing
// table says so (vendor responses and events, disconnections, unknown types, the
// high-duty timeout and the extended-advertising-mode answer once; software reset,
// extended scanning, credit-based channels and the other extended advertising messages
// never); vendor command responses give exactly the application callback their opcode
// and selector octets call for, with the response's cause; responses the library does
// not interpret and vendor events reach the common callback with all their octets; a
// received SDU reaches the channel callback with exactly its octets; every stack buffer
// the library takes goes back; the library's set and channel tables stay consistent.
#include <cstring>
#include <vector>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/upperstack_config.h"
#include "fuzz_support.h"
#include "gap_credit_based_conn.h"
#include "gap_ext_adv.h"
#include "gap_ext_scan.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "host_bt_bond.h"
#include "host_bt_conn.h"
#include "host_bt_ext.h"
#include "host_log.h"
#include "host_rtos.h"
#include "lekit.h"
#include "lekit_patch.h"
#include "sim_bus.h"

namespace {

struct Callback {
  bool common;   // gap_common_app_cb, else gap_app_cb
  uint8_t type;  // cb_type
  uint16_t cause;
  uint8_t adv_3_data_type;
  uint16_t command;  // common callback: the opcode of a response, 0 for an event
  std::vector<uint8_t> params;
};

std::vector<Callback> callbacks;

T_APP_RESULT le_app_cb(uint8_t cb_type, void* p_cb_data) {
  const T_LE_CB_DATA* d = static_cast<const T_LE_CB_DATA*>(p_cb_data);
  Callback cb{false, cb_type, 0, 0xFF, 0, {}};
  if (cb_type == GAP_MSG_LE_VENDOR_ADV_3_DATA_SET) {
    cb.cause = d->p_le_vendor_adv_3_data_set_rsp->cause;
    cb.adv_3_data_type = d->p_le_vendor_adv_3_data_set_rsp->type;
  } else {
    cb.cause = d->le_cause;
  }
  callbacks.push_back(cb);
  return APP_RESULT_SUCCESS;
}

void common_app_cb(uint8_t cb_type, void* p_cb_data) {
  const T_GAP_CB_DATA* d = static_cast<const T_GAP_CB_DATA*>(p_cb_data);
  Callback cb{true, cb_type, 0, 0xFF, 0, {}};
  if (cb_type == GAP_MSG_VENDOR_CMD_RSP) {
    const T_BTIF_VENDOR_CMD_RSP* r = d->p_gap_vendor_cmd_rsp;
    cb.command = r->command;
    cb.cause = r->cause;
    cb.params.assign(r->param, r->param + r->param_len);  // every octet the length claims
  } else if (cb_type == GAP_MSG_VENDOR_EVT_INFO) {
    const T_BTIF_VENDOR_EVT_INFO* e = d->p_gap_vendor_evt_info;
    cb.params.assign(e->param, e->param + e->param_len);
  }
  callbacks.push_back(cb);
}

// Octets of a record followed by its variable part.
template <typename T>
std::vector<uint8_t> record_with(const T& head, size_t var_offset, const std::vector<uint8_t>& var) {
  std::vector<uint8_t> out(var_offset + var.size());
  std::memcpy(out.data(), &head, var_offset);
  if (!var.empty()) std::memcpy(out.data() + var_offset, var.data(), var.size());
  return out;
}

struct Message {
  uint16_t command;
  std::vector<uint8_t> payload;
};

// The callback a vendor command response calls for under the library's vendor command
// rules, or none.
struct Expected {
  bool any;
  Callback cb;
};

Expected expected_for(const T_BTIF_VENDOR_CMD_RSP& r, const std::vector<uint8_t>& p) {
  auto le = [&](uint8_t type) { return Expected{true, Callback{false, type, r.cause, 0xFF, 0, {}}}; };
  switch (r.command) {
    case HCI_LE_VENDOR_EXTENSION_FEATURE:
      if (p.empty()) return Expected{false, {}};
      switch (p[0]) {
        case HCI_EXT_SUB_ENABLE_ADV_3_DATA: return le(GAP_MSG_LE_VENDOR_ADV_3_DATA_ENABLE);
        case HCI_EXT_SUB_SET_ADV_38_DATA:
        case HCI_EXT_SUB_SET_ADV_39_DATA:
        case HCI_EXT_SUB_SET_SCANRSP_38_DATA:
        case HCI_EXT_SUB_SET_SCANRSP_39_DATA: {
          Expected e = le(GAP_MSG_LE_VENDOR_ADV_3_DATA_SET);
          e.cb.adv_3_data_type = static_cast<uint8_t>(p[0] - HCI_EXT_SUB_SET_ADV_38_DATA);
          return e;
        }
        case HCI_EXT_SUB_DROP_ACL_DATA: return le(GAP_MSG_LE_VENDOR_DROP_ACL_DATA);
        case HCI_EXT_SUB_SET_CONTROLLER_PREFERRED_TX_CI: return le(GAP_MSG_LE_AE_CODING_SCHEME);
        case HCI_EXT_SUB_SET_ENTRY_PRIORITY: return le(GAP_MSG_LE_VENDOR_SET_PRIORITY);
        default: return Expected{false, {}};
      }
    case HCI_PLATFORM_VENDOR_EXTENSION_FEATURE:
      if (p.size() < 2 || p[0] != HCI_VENDOR_EXT_SUB_SET_FEATURE) return Expected{false, {}};
      if (p[1] == HCI_VENDOR_BT_FW_FEATURE_LEGACY_ADV_ON_CODED_PHY) return le(GAP_MSG_LE_VENDOR_AE_SCHEME);
      if (p[1] == HCI_VENDOR_BT_FW_FEATURE_MEASURE_MASTER_CLK_FREQ)
        return le(GAP_MSG_LE_VENDOR_MEASURE_MASTER_CLK_FREQ);
      return Expected{false, {}};
    case HCI_VENDOR_LPS_ACTIVE_CMD:
      if (p.empty() || p[0] == HCI_VENDOR_LPS_SET_BOOTUP_ACTIVE_TIME)
        return le(GAP_MSG_GAP_SET_LPS_BOOTUP_ACTIVE_TIME);
      return Expected{false, {}};
    case HCI_BR_VENDOR_EXTENSION_FEATURE:
      return Expected{false, {}};
    default:
      return Expected{true, Callback{true, GAP_MSG_VENDOR_CMD_RSP, r.cause, 0xFF, r.command, p}};
  }
}

bool same(const Callback& a, const Callback& b) {
  return a.common == b.common && a.type == b.type && a.cause == b.cause &&
         a.adv_3_data_type == b.adv_3_data_type && a.command == b.command && a.params == b.params;
}

const uint16_t vendor_opcodes[] = {HCI_LE_VENDOR_EXTENSION_FEATURE, HCI_BR_VENDOR_EXTENSION_FEATURE,
                                   HCI_PLATFORM_VENDOR_EXTENSION_FEATURE, HCI_VENDOR_LPS_ACTIVE_CMD};

void vendor_cmd_rsp(fuzz::Reader& in) {
  T_BTIF_VENDOR_CMD_RSP head{};
  const uint8_t pick = in.u8();
  head.command = pick < 4 * 48 ? vendor_opcodes[pick % 4] : in.le16();
  head.cause = in.le16();
  head.is_cmpl_evt = (in.u8() & 1) != 0;
  const std::vector<uint8_t> params = in.up_to(in.u8());
  head.param_len = static_cast<uint8_t>(params.size());

  const Expected want = expected_for(head, params);
  callbacks.clear();
  const size_t handled = host_bt::client_handled().size();
  const std::vector<uint8_t> payload = record_with(head, offsetof(T_BTIF_VENDOR_CMD_RSP, param), params);
  host_bt::deliver(BTIF_MSG_VENDOR_CMD_RSP, payload.data(), payload.size());
  FUZZ_CHECK(host_bt::client_handled().size() == handled + 1);  // observed, then passed on
  FUZZ_CHECK(callbacks.size() == (want.any ? 1u : 0u));
  if (want.any) FUZZ_CHECK(same(callbacks[0], want.cb));
}

void vendor_evt_info(fuzz::Reader& in) {
  T_BTIF_VENDOR_EVT_INFO head{};
  const std::vector<uint8_t> params = in.up_to(in.u8());
  head.param_len = static_cast<uint8_t>(params.size());
  callbacks.clear();
  const size_t handled = host_bt::client_handled().size();
  const std::vector<uint8_t> payload = record_with(head, offsetof(T_BTIF_VENDOR_EVT_INFO, param), params);
  host_bt::deliver(BTIF_MSG_VENDOR_EVT_INFO, payload.data(), payload.size());
  FUZZ_CHECK(host_bt::client_handled().size() == handled + 1);
  FUZZ_CHECK(callbacks.size() == 1);
  FUZZ_CHECK(same(callbacks[0], Callback{true, GAP_MSG_VENDOR_EVT_INFO, 0, 0xFF, 0, params}));
}

// A link ID: of an existing link when the selector names one, else any value.
uint16_t link_id(fuzz::Reader& in) {
  const uint8_t pick = in.u8();
  if (pick < GAP_MAX_LINKS && gap_link_table[pick].is_used) return gap_link_table[pick].link_id;
  return in.le16();
}

enum Route { CLIENT_ONCE, CONSUMED };

// How the library routes a message type.
Route route_of(uint16_t cmd) {
  switch (cmd) {
    case BTIF_MSG_SW_RESET_RSP:
    case BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_SCAN_RSP:
    case BTIF_MSG_LE_EXT_ADV_REPORT_INFO:
    case BTIF_MSG_LE_SCAN_TIMEOUT_INFO:
    case BTIF_MSG_LE_CREDIT_BASED_CONN_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_CONN_IND:
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND:
    case BTIF_MSG_LE_CREDIT_BASED_SEND_CREDIT_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DATA_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DATA_IND:
    case BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO:
    case BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO:
    case BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP:
    case BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP:
    case BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_ENABLE_RSP:
    case BTIF_MSG_LE_MODIFY_ADV_SET_RSP:
    case BTIF_MSG_LE_ADV_SET_TERMINATED_INFO:
    case BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO:
      return CONSUMED;
    default:  // vendor responses and events, disconnections, the high-duty timeout, the
              // extended-advertising-mode answer, types the library leaves alone
      return CLIENT_ONCE;
  }
}


// ---- the library's public functions, between the messages ----

std::vector<std::vector<uint8_t>> received;  // SDUs the channel callback heard
uint8_t adv_data[GAP_EXT_ADV_MAX_TOTAL_LEN + 8];  // kept valid for the settings

T_APP_RESULT coc_cb(uint8_t type, void* p) {
  const T_LE_COC_DATA* d = static_cast<T_LE_COC_DATA*>(p);
  if (type == GAP_COC_MSG_LE_RECEIVE_DATA) {
    const T_LE_COC_RECEIVE_DATA* r = d->p_le_receive_data;
    received.emplace_back(r->p_data, r->p_data + r->value_len);  // every octet it claims
  }
  return APP_RESULT_SUCCESS;
}

const T_LE_CHANN* channel_by_link(uint16_t link_id, uint16_t cid) {
  for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    if (gap_chann_table[i].is_used && gap_chann_table[i].link_id == link_id && gap_chann_table[i].cid == cid)
      return &gap_chann_table[i];
  return nullptr;
}

// A handle: a used one when the selector names it, else any value.
uint8_t adv_handle(fuzz::Reader& in) {
  const uint8_t pick = in.u8();
  return pick < 8 ? pick % 5 : in.u8();
}

void ext_adv_call(fuzz::Reader& in) {
  switch (in.u8() % 9) {
    case 0: le_ext_adv_create_adv_handle(); break;
    case 1: {
      const uint8_t h = adv_handle(in);
      const uint16_t prop = in.le16();
      const uint32_t imin = in.le16(), imax = in.le16();
      const uint8_t map = in.u8(), own = in.u8() % 4, peer = in.u8() % 3;  // in their enums' range
      std::vector<uint8_t> peer_addr = in.bytes(6);
      le_ext_adv_set_adv_param(h, prop, imin, imax, map, static_cast<T_GAP_LOCAL_ADDR_TYPE>(own),
                               static_cast<T_GAP_REMOTE_ADDR_TYPE>(peer), (in.u8() & 1) ? peer_addr.data() : nullptr,
                               static_cast<T_GAP_ADV_FILTER_POLICY>(in.u8() % 4), in.u8(),
                               static_cast<T_GAP_PHYS_PRIM_ADV_TYPE>(in.u8() % 4), in.u8(),
                               static_cast<T_GAP_PHYS_TYPE>(in.u8() % 4), in.u8() % 17, in.u8() & 1);
      break;
    }
    case 2:
    case 3: {
      const uint8_t h = adv_handle(in);
      const uint16_t len = in.le16() % (GAP_EXT_ADV_MAX_TOTAL_LEN + 8);
      const bool scan = in.u8() & 1;
      uint8_t* p = (in.u8() & 7) == 0 ? nullptr : adv_data;
      if (scan)
        le_ext_adv_set_scan_response_data(h, len, p);
      else
        le_ext_adv_set_adv_data(h, len, p);
      break;
    }
    case 4: {
      const uint8_t h = adv_handle(in);
      std::vector<uint8_t> addr = in.bytes(6);
      le_ext_adv_set_random(h, addr.data());
      le_ext_adv_set_adv_enable_param(h, in.le16(), in.u8());
      break;
    }
    case 5: {
      const uint8_t h = adv_handle(in);
      le_ext_adv_start_setting(h, in.u8());
      break;
    }
    case 6:
    case 7: {
      const uint8_t n = in.u8() % 6;
      uint8_t handles[5];
      for (uint8_t i = 0; i < 5; ++i) handles[i] = adv_handle(in);
      if (in.u8() & 1)
        le_ext_adv_enable(n, handles);
      else
        le_ext_adv_disable(n, handles);
      break;
    }
    default:
      if (in.u8() & 1)
        le_ext_adv_remove_set(adv_handle(in));
      else
        le_ext_adv_clear_set();
      break;
  }
}

void ext_scan_call(fuzz::Reader& in) {
  switch (in.u8() % 5) {
    case 0: {
      const uint16_t param = 0x33E + in.u8() % 10;  // the six and their neighbours
      const uint8_t len = in.u8() % 4;
      std::vector<uint8_t> value = in.bytes(4);
      le_ext_scan_set_param(static_cast<T_LE_EXT_SCAN_PARAM_TYPE>(param), len, value.data());
      uint8_t out[4];
      le_ext_scan_get_param(static_cast<T_LE_EXT_SCAN_PARAM_TYPE>(param), out);
      break;
    }
    case 1: {
      T_GAP_LE_EXT_SCAN_PARAM rec{static_cast<uint8_t>(in.u8() % 3), in.le16(), in.le16()};
      le_ext_scan_set_phy_param(static_cast<T_LE_EXT_SCAN_PHY_TYPE>(in.u8() % 3), &rec);
      break;
    }
    case 2: le_ext_scan_start(); break;
    case 3: le_ext_scan_stop(); break;
    default: host_bt::ext::announce_mode(); break;
  }
}

// A channel id: of a used entry when the selector names one, else any value.
uint16_t any_cid(fuzz::Reader& in) {
  const uint8_t pick = in.u8();
  if (pick < gap_param_chann_num && gap_chann_table[pick].is_used) return gap_chann_table[pick].cid;
  return in.le16();
}

void coc_call(fuzz::Reader& in) {
  switch (in.u8() % 7) {
    case 0: le_coc_create(in.u8() % (GAP_MAX_LINKS + 2), in.le16()); break;
    case 1: {
      const uint16_t cid = any_cid(in);
      const uint16_t len = in.le16() % 600;
      static uint8_t data[600];
      le_coc_send_data(cid, (in.u8() & 7) == 0 ? nullptr : data, len);
      break;
    }
    case 2: le_coc_disc(any_cid(in)); break;
    case 3: {
      uint16_t v;
      const uint16_t cid = any_cid(in);
      le_coc_get_chann_param(static_cast<T_LE_COC_CHANN_PARAM_TYPE>(0x40F + in.u8() % 5), &v, cid);
      break;
    }
    case 4: {
      std::vector<uint8_t> value = in.bytes(2);
      le_coc_set_param(static_cast<T_LE_COC_PARAM_TYPE>(0x3FF + in.u8() % 4), in.u8() % 3, value.data());
      break;
    }
    case 5: le_coc_reg_psm(in.le16(), in.u8() % 3); break;
    default:
      le_coc_set_psm_security(in.le16(), in.u8() & 1, static_cast<T_LE_COC_SECURITY_MODE>(in.u8() % 7), in.u8());
      break;
  }
}

// A key entry: of the stack's table when the address names a bond, else one made up
// with any slot number.
T_LE_KEY_ENTRY made_up;

T_LE_KEY_ENTRY* any_entry(fuzz::Reader& in) {
  std::vector<uint8_t> addr = in.bytes(6);
  const uint8_t type = in.u8() % 4;
  T_LE_KEY_ENTRY* e = le_find_key_entry(addr.data(), type);
  if (e != nullptr && (in.u8() & 1)) return e;
  std::memset(&made_up, 0, sizeof(made_up));
  made_up.is_used = in.u8() & 1;
  made_up.idx = in.u8();
  made_up.flags = in.le16();
  return (in.u8() & 7) == 0 ? nullptr : &made_up;
}

void bond_call(fuzz::Reader& in) {
  switch (in.u8() % 7) {
    case 0: {  // a pairing leaves a bond
      host_bt::bond::Keys k;
      std::vector<uint8_t> b = in.bytes(6 + 1 + 1 + 16 + 16);
      std::memcpy(k.addr, b.data(), 6);
      k.addr_type = b[6] % 4;
      k.bond_flags = b[7];
      k.has_local_ltk = b[8] & 1;
      std::memcpy(k.local_ltk.key, b.data() + 8, 16);
      k.local_ltk.key_type = b[9];
      k.has_remote_irk = b[10] & 1;
      std::memcpy(k.remote_irk, b.data() + 24, 16);
      k.cccd = in.up_to(in.u8() % 40);
      host_bt::bond::add(k);
      break;
    }
    case 1: {  // export into a block of exactly the size
      std::unique_ptr<uint8_t[]> block = fuzz::block(nullptr, 0, le_get_dev_bond_info_len());
      le_get_dev_bond_info(any_entry(in), block.get());
      break;
    }
    case 2: {  // import a block of any length
      const uint16_t len = in.u8() & 1 ? le_get_dev_bond_info_len() : in.le16() % 400;
      std::vector<uint8_t> data = in.bytes(len);
      std::unique_ptr<uint8_t[]> block = fuzz::block(data.data(), len, len);
      bool exist;
      le_set_dev_bond_info(len, block.get(), &exist);
      break;
    }
    case 3: le_key_entry_init(any_entry(in)); break;
    case 4: le_check_privacy_bond(any_entry(in)); break;
    case 5: {
      uint8_t level;
      le_bond_get_sec_level(in.u8(), &level);
      break;
    }
    default: le_bond_just_work_confirm(in.u8(), static_cast<T_GAP_CFM_CAUSE>(in.u8() % 3)); break;
  }
}

// The far end of a link: a connection, L2CAP data in link-layer pieces, its loss.
void link_layer(fuzz::Reader& in) {
  host_bt::conn::LlIn ll;
  ll.conn = in.u8() % 3;
  switch (in.u8() % 4) {
    case 0: {
      ll.kind = host_bt::conn::LlInKind::Connected;
      ll.role = (in.u8() & 1) ? GAP_LINK_ROLE_MASTER : GAP_LINK_ROLE_SLAVE;
      std::vector<uint8_t> addr = in.bytes(6);
      std::memcpy(ll.peer_addr, addr.data(), 6);
      break;
    }
    case 1:
      ll.kind = host_bt::conn::LlInKind::Data;
      ll.llid = in.u8() % 4;
      ll.payload = in.up_to(in.u8() % 252);
      break;
    case 2:
      ll.kind = host_bt::conn::LlInKind::Acked;
      ll.count = in.u8();
      break;
    default:
      ll.kind = host_bt::conn::LlInKind::Disconnected;
      ll.reason = in.u8();
      break;
  }
  host_bt::conn::ll_event(ll);
}

// An extended advertising PDU heard by the scanner.
void ext_pdu(fuzz::Reader& in) {
  host_bt::ext::Rx rx;
  rx.chain = in.u8() % 3;
  rx.channel = in.u8() % 40;
  rx.header0 = in.u8();
  rx.payload = in.up_to(in.u8());
  host_bt::ext::receive(rx);
}

void patch_call(fuzz::Reader& in) {
  switch (in.u8() % 4) {
    case 0: gap_sw_reset_req(in.u8() % 3); break;
    case 1: {
      uint8_t addr[6];
      le_gen_rand_addr(static_cast<T_GAP_RAND_ADDR_TYPE>(in.u8() % 4), (in.u8() & 7) ? addr : nullptr);
      break;
    }
    case 2: {
      std::vector<uint8_t> seed = in.bytes(32), rnd = in.bytes(16);
      T_GAP_LE_LOCAL_OOB_DATA oob;
      le_bond_sc_local_oob_init((in.u8() & 1) ? seed.data() : nullptr, rnd.data(), &oob);
      break;
    }
    default: {
      T_GAP_LE_PEER_OOB_DATA peer;
      std::vector<uint8_t> b = in.bytes(sizeof(peer));
      std::memcpy(&peer, b.data(), sizeof(peer));
      le_bond_sc_peer_oob_init(&peer);
      break;
    }
  }
}

// The library's tables after every record.
void check_tables() {
  for (uint8_t i = 0; i < GAP_MAX_EXT_ADV_SETS; ++i) {
    if (!gap_ext_adv[i].is_used) continue;
    FUZZ_CHECK(gap_ext_adv[i].adv_handle == i);
    FUZZ_CHECK(gap_ext_adv[i].state <= EXT_ADV_STATE_STOP);
  }
  for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    if (gap_chann_table[i].is_used) FUZZ_CHECK(gap_chann_table[i].conn_state <= GAP_CHANN_STATE_DISCONNECTING);
  FUZZ_CHECK(host_bt::buffers_outstanding() == 0);  // every buffer the library took went back
}

Message fixed(uint16_t command, fuzz::Reader& in, size_t size) { return Message{command, in.bytes(size)}; }

void deliver(const Message& m, Route route) {
  const size_t handled = host_bt::client_handled().size();
  host_bt::deliver(m.command, m.payload.data(), m.payload.size());
  const size_t times = host_bt::client_handled().size() - handled;
  switch (route) {
    case CLIENT_ONCE: FUZZ_CHECK(times == 1); break;
    case CONSUMED: FUZZ_CHECK(times == 0); break;
  }
}

void one_record(fuzz::Reader& in) {
  const uint8_t op = in.u8();
  switch (op % 32) {
    case 24: ext_adv_call(in); return;
    case 25: ext_scan_call(in); return;
    case 26: coc_call(in); return;
    case 27: bond_call(in); return;
    case 28: host_rtos::run_for(host_rtos::ms(in.u8())); return;
    case 29: link_layer(in); return;
    case 30: ext_pdu(in); return;
    case 31: patch_call(in); return;
    default: break;
  }
  switch (op % 24 < 12 ? op % 24 : 12) {
    case 0: vendor_cmd_rsp(in); break;
    case 1: vendor_evt_info(in); break;
    case 2: {
      const uint8_t state = (in.u8() & 1) ? GAP_CONN_STATE_CONNECTED : GAP_CONN_STATE_CONNECTING;
      host_bt::link_create(state, GAP_LINK_ROLE_SLAVE);
      break;
    }
    case 3: deliver(fixed(BTIF_MSG_SW_RESET_RSP, in, sizeof(T_BTIF_SW_RESET_RSP)), route_of(BTIF_MSG_SW_RESET_RSP)); break;
    case 4: {
      T_BTIF_LE_DISCONN_RSP r{link_id(in), in.le16(), in.le16()};
      deliver(Message{BTIF_MSG_LE_DISCONN_RSP, record_with(r, sizeof(r), {})}, CLIENT_ONCE);
      break;
    }
    case 5: {
      T_BTIF_LE_DISCONN_IND r{link_id(in), in.le16()};
      deliver(Message{BTIF_MSG_LE_DISCONN_IND, record_with(r, sizeof(r), {})}, CLIENT_ONCE);
      break;
    }
    case 6: deliver(fixed(BTIF_MSG_LE_CONN_IND, in, sizeof(T_BTIF_LE_CONN_IND)), CLIENT_ONCE); break;
    case 7: {
      static const uint16_t chann_cmds[] = {
          BTIF_MSG_LE_CREDIT_BASED_CONN_RSP,        BTIF_MSG_LE_CREDIT_BASED_CONN_IND,
          BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP,     BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND,
          BTIF_MSG_LE_CREDIT_BASED_SEND_CREDIT_RSP, BTIF_MSG_LE_CREDIT_BASED_DATA_RSP,
          BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO,  BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO,
          BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP, BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP};
      const uint16_t cmd = chann_cmds[in.u8() % 10];
      deliver(fixed(cmd, in, sizeof(T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO)), route_of(cmd));
      break;
    }
    case 8: {  // received SDU: value_len octets, gap octets into data
      T_BTIF_LE_CREDIT_BASED_DATA_IND head{};
      head.link_id = link_id(in);
      head.channel = in.le16();
      head.gap = in.u8() % 16;
      const std::vector<uint8_t> sdu = in.up_to(in.u8());
      head.value_len = static_cast<uint16_t>(sdu.size());
      std::vector<uint8_t> var(head.gap, 0);
      var.insert(var.end(), sdu.begin(), sdu.end());
      received.clear();
      const T_LE_CHANN* ch = channel_by_link(head.link_id, head.channel);
      deliver(Message{BTIF_MSG_LE_CREDIT_BASED_DATA_IND,
                      record_with(head, offsetof(T_BTIF_LE_CREDIT_BASED_DATA_IND, data), var)},
              CONSUMED);
      // A known channel hears exactly the SDU; an unknown one hears nothing.
      FUZZ_CHECK(received.size() == (ch != nullptr ? 1u : 0u));
      if (ch != nullptr) FUZZ_CHECK(received[0] == sdu);
      break;
    }
    case 9: {
      static const uint16_t adv_cmds[] = {
          BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO, BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP,
          BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP,      BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP,
          BTIF_MSG_LE_EXT_ADV_ENABLE_RSP,         BTIF_MSG_LE_MODIFY_ADV_SET_RSP,
          BTIF_MSG_LE_ADV_SET_TERMINATED_INFO,    BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO,
          BTIF_MSG_LE_EXT_ADV_MODE_RSP};
      const uint16_t cmd = adv_cmds[in.u8() % 9];
      deliver(fixed(cmd, in, sizeof(T_BTIF_LE_ADV_SET_TERMINATED_INFO)), route_of(cmd));
      break;
    }
    case 10: {
      static const uint16_t scan_cmds[] = {BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP, BTIF_MSG_LE_EXT_SCAN_RSP,
                                           BTIF_MSG_LE_SCAN_TIMEOUT_INFO};
      const uint16_t cmd = scan_cmds[in.u8() % 3];
      deliver(fixed(cmd, in, sizeof(T_BTIF_LE_EXT_SCAN_RSP)), route_of(cmd));
      break;
    }
    case 11: {  // advertising report: the data sit in a stack buffer
      T_BTIF_LE_EXT_ADV_REPORT_INFO r{};
      const std::vector<uint8_t> head = in.bytes(offsetof(T_BTIF_LE_EXT_ADV_REPORT_INFO, data_len));
      std::memcpy(&r, head.data(), head.size());
      const std::vector<uint8_t> adv = in.up_to(in.u8());
      r.data_len = static_cast<uint8_t>(adv.size());
      // The stack hands a buffer only with data.
      r.p_data = adv.empty() ? nullptr : static_cast<uint8_t*>(host_bt::buffer_alloc(adv.size()));
      if (!adv.empty()) std::memcpy(r.p_data, adv.data(), adv.size());
      deliver(Message{BTIF_MSG_LE_EXT_ADV_REPORT_INFO, record_with(r, sizeof(r), {})}, CONSUMED);
      break;
    }
    default: {  // any type, laid out as a fixed record
      const uint16_t cmd = in.le16();
      switch (cmd) {
        case BTIF_MSG_VENDOR_CMD_RSP:
        case BTIF_MSG_VENDOR_EVT_INFO:
        case BTIF_MSG_LE_CREDIT_BASED_DATA_IND:
        case BTIF_MSG_LE_EXT_ADV_REPORT_INFO:
          return;  // variable layouts: built above
        default:
          deliver(fixed(cmd, in, sizeof(T_BTIF_UP_MSG_DATA)), route_of(cmd));
          break;
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host_bt::reset();
  sim_bus::reset();
  host_rtos::reset();
  host_log::reset();
  host_log::print(false);
  // The stack's limits for credit-based channels.
  const uint8_t chann = 2, credits = 4;
  const uint16_t sdu = 300;
  sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_chann_num), &chann, 1);
  sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_rx_sdu_buf_size), &sdu, 2);
  sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_rx_credit), &credits, 1);
  lekit_init();
  le_register_app_cb(le_app_cb);
  gap_register_app_cb(common_app_cb);
  le_coc_register_app_cb(coc_cb);
  FUZZ_CHECK(le_coc_init(chann));
  received.clear();

  fuzz::Reader in(data, size);
  for (unsigned n = 0; !in.empty() && n < 256; ++n) {
    one_record(in);
    check_tables();
  }

  FUZZ_CHECK(host_bt::held_messages() == 0);  // lekit lets the stack free every message
  host_bt::reset();
  callbacks.clear();
  return 0;
}
