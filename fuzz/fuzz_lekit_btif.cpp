// lekit's extension hook (lekit_handle_btif_msg) on arbitrary upward messages, delivered
// through the simulated host stack the way the chip's stack delivers them: hook first,
// then the stack's own handling of what the hook did not consume.
//
// Input: a sequence of records. Octet 0 picks a message type (or the creation of a link
// so that disconnections can name a real one); the fields follow. Messages with a
// variable part are built as the stack builds them: the length field says how many
// octets follow, and the allocation holds exactly that many.
//
// Properties: each message reaches the stack's own handling exactly when the routing
// table says so (vendor responses and events, disconnections and unknown types once;
// software reset and extended scanning never; credit-based channels and extended
// advertising as their module decides); vendor command responses give exactly the
// application callback their opcode and selector octets call for, with the response's
// cause; responses the library does not interpret and vendor events reach the common
// callback with all their octets.
#include <cstring>
#include <vector>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "fuzz_support.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "host_log.h"
#include "host_rtos.h"
#include "lekit.h"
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

enum Route { CLIENT_ONCE, CONSUMED, MODULE_DECIDES };

// How the library routes a message type.
Route route_of(uint16_t cmd) {
  switch (cmd) {
    case BTIF_MSG_SW_RESET_RSP:
    case BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_SCAN_RSP:
    case BTIF_MSG_LE_EXT_ADV_REPORT_INFO:
    case BTIF_MSG_LE_SCAN_TIMEOUT_INFO:
      return CONSUMED;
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
    case BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO:
    case BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP:
    case BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_ENABLE_RSP:
    case BTIF_MSG_LE_MODIFY_ADV_SET_RSP:
    case BTIF_MSG_LE_ADV_SET_TERMINATED_INFO:
    case BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO:
    case BTIF_MSG_LE_EXT_ADV_MODE_RSP:
      return MODULE_DECIDES;
    default:  // vendor responses and events, disconnections, types the library leaves alone
      return CLIENT_ONCE;
  }
}

Message fixed(uint16_t command, fuzz::Reader& in, size_t size) { return Message{command, in.bytes(size)}; }

void deliver(const Message& m, Route route) {
  const size_t handled = host_bt::client_handled().size();
  host_bt::deliver(m.command, m.payload.data(), m.payload.size());
  const size_t times = host_bt::client_handled().size() - handled;
  switch (route) {
    case CLIENT_ONCE: FUZZ_CHECK(times == 1); break;
    case CONSUMED: FUZZ_CHECK(times == 0); break;
    case MODULE_DECIDES: FUZZ_CHECK(times <= 1); break;
  }
}

void one_record(fuzz::Reader& in) {
  const uint8_t op = in.u8();
  switch (op % 24) {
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
      deliver(Message{BTIF_MSG_LE_CREDIT_BASED_DATA_IND,
                      record_with(head, offsetof(T_BTIF_LE_CREDIT_BASED_DATA_IND, data), var)},
              MODULE_DECIDES);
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
      r.p_data = static_cast<uint8_t*>(host_bt::buffer_alloc(adv.size()));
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
  lekit_init();
  le_register_app_cb(le_app_cb);
  gap_register_app_cb(common_app_cb);

  fuzz::Reader in(data, size);
  for (unsigned n = 0; !in.empty() && n < 256; ++n) one_record(in);

  FUZZ_CHECK(host_bt::held_messages() == 0);  // lekit lets the stack free every message
  host_bt::reset();
  callbacks.clear();
  return 0;
}
