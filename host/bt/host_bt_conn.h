/*
 * Simulated controller and host stack, LE connections and L2CAP LE credit-based
 * channels (host build only).
 *
 * Link layer: a connection joins two nodes through the simulator's medium, which owns
 * the timing (connection events every interval, data-channel PDUs with their air time)
 * and reports to each node what happens on its link (LlIn). A node hands the medium its
 * link-layer data PDUs (LlOut): L2CAP PDUs split into payloads of at most
 * ll_max_payload octets (LLID 2 for the start of an L2CAP PDU, 1 for continuations).
 * The medium acknowledges the node's PDUs in order. Without a port (a single node in a
 * unit test) the PDUs are kept in ll_sent() and count as acknowledged at once.
 *
 * Each link gets a fresh link id (the controller's connection handle) and a record in
 * gap_link_table; its conn_interval is the medium's interval. A link that goes down
 * reports each of its channels with BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND, then the link
 * with BTIF_MSG_LE_DISCONN_IND (peer or supervision) or the answer of le_disconnect.
 *
 * L2CAP (signaling channel 0x0005, LE Credit Based Connection Request and Response,
 * LE Flow Control Credit, Disconnection Request and Response, Command Reject):
 *  - btif_le_credit_based_conn_req is answered with BTIF_MSG_LE_CREDIT_BASED_CONN_RSP
 *    (the local channel id) at once and with ..._CONN_CMPL_INFO when the peer answers;
 *  - a peer's request for a registered PSM reaches the stack's user as ..._CONN_IND;
 *    btif_le_credit_based_conn_cfm answers it (cause 0, or 0x0200 | L2CAP result) and
 *    completes the channel (..._CONN_CMPL_INFO);
 *  - SDUs handed over with btif_le_credit_based_data_req (at most max_ds_credits per
 *    channel at a time) are cut into K-frames of at most the peer's MPS, each sent only
 *    with a credit from the peer; ..._DATA_RSP reports an SDU once the link layer has
 *    delivered all of it;
 *  - received K-frames are reassembled into SDUs of at most the local MTU and reported
 *    as ..._DATA_IND; credits go back to the peer (LE Flow Control Credit) when its
 *    remaining credits fall to the channel's threshold: at once for the frames of an
 *    SDU still being received, after btif_le_credit_based_data_cfm for its last frame;
 *  - a peer that sends without credit, a K-frame above the local MPS or an SDU above the
 *    local MTU breaks the protocol: the channel is disconnected (counted in
 *    protocol_errors()).
 * Causes: 0x0200 | L2CAP result for refused channels, HCI reason for links that go down.
 */
#ifndef HOST_BT_CONN_H
#define HOST_BT_CONN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace host_bt {
namespace conn {

/* L2CAP results (also the low octet of a refusal cause). */
constexpr uint16_t L2C_RESULT_SUCCESS = 0x0000;
constexpr uint16_t L2C_RESULT_PSM_NOT_SUPPORTED = 0x0002;
constexpr uint16_t L2C_RESULT_NO_RESOURCES = 0x0004;
constexpr uint16_t L2C_RESULT_INSUFFICIENT_AUTHENTICATION = 0x0005;
constexpr uint16_t L2C_RESULT_INVALID_SOURCE_CID = 0x0009;
constexpr uint16_t L2C_RESULT_SOURCE_CID_ALLOCATED = 0x000A;
constexpr uint16_t L2C_RESULT_UNACCEPTABLE_PARAMETERS = 0x000B;
constexpr uint16_t L2C_MIN_MTU = 23;
constexpr uint16_t L2C_CID_SIGNALING = 0x0005;
constexpr uint16_t L2C_CID_DYNAMIC_FIRST = 0x0040;
constexpr uint16_t L2C_CID_DYNAMIC_LAST = 0x007F;

/* Link-layer LLIDs. */
constexpr uint8_t LLID_CONTINUATION = 1;
constexpr uint8_t LLID_START = 2;
constexpr uint8_t LLID_CONTROL = 3;

/* Node to medium. */
enum class LlOutKind : uint8_t { Connect, Data, Disconnect };
struct LlOut {
    LlOutKind kind = LlOutKind::Data;
    uint16_t conn = 0;                  /* the medium's connection number */
    uint8_t peer_addr[6] = {};          /* Connect */
    bool peer_random = false;
    uint16_t interval = 6;              /* Connect: 1.25 ms units */
    uint8_t llid = LLID_START;          /* Data */
    std::vector<uint8_t> payload;
    uint8_t reason = 0;                 /* Disconnect: HCI reason */
};

/* Medium to node. */
enum class LlInKind : uint8_t { Connected, Data, Acked, Disconnected };
struct LlIn {
    LlInKind kind = LlInKind::Data;
    uint16_t conn = 0;
    uint8_t role = 0;                   /* Connected: GAP_LINK_ROLE_MASTER or _SLAVE */
    uint8_t peer_addr[6] = {};
    bool peer_random = false;
    uint16_t interval = 6;
    uint16_t latency = 0;
    uint16_t timeout = 500;             /* 10 ms units */
    uint8_t llid = LLID_START;          /* Data */
    std::vector<uint8_t> payload;
    uint16_t count = 0;                 /* Acked: this node's PDUs acknowledged now */
    uint8_t reason = 0;                 /* Disconnected */
};

void set_port(std::function<void(const LlOut &out)> port);
/* The medium reports an event of this node's links (at the node's current time). */
void ll_event(const LlIn &in);

/* Connects to the node with the given address as master (the link is reported to the
 * application when it is established). False without a port or while connecting. */
bool connect(const uint8_t *peer_addr, bool peer_random, uint16_t interval);

/* ---- settings (before channels are opened) ---- */
void set_mps(uint16_t mps);                /* local MPS, default 247 */
void set_ll_max_payload(uint8_t octets);   /* data PDU payload, default 27 */
void set_max_ds_credits(uint16_t sdus);    /* SDUs a channel takes at once, default 4 */

/* ---- records ---- */
struct ChannelView {
    bool exists = false;
    bool open = false;
    uint16_t link_id = 0;
    uint16_t local_cid = 0;
    uint16_t remote_cid = 0;
    uint16_t psm = 0;
    uint16_t local_mtu = 0;
    uint16_t local_mps = 0;
    uint16_t peer_mtu = 0;
    uint16_t peer_mps = 0;
    int32_t peer_credits = 0;      /* K-frames this side may still send */
    int32_t local_credits = 0;     /* K-frames the peer may still send */
    int32_t min_peer_credits = 0;  /* lowest values seen */
    int32_t min_local_credits = 0;
    uint32_t kframes_sent = 0;
    uint32_t kframes_received = 0;
    uint16_t largest_kframe_sent = 0; /* information payload octets */
    uint32_t sdus_sent = 0;
    uint32_t sdus_received = 0;
    uint32_t credit_packets_sent = 0;
};
ChannelView channel(uint16_t link_id, uint16_t local_cid);
/* Every channel that existed since the reset, in creation order (closed ones too). */
std::vector<ChannelView> channel_history();
uint64_t protocol_errors();

struct LlFrame {
    uint16_t link_id;
    uint8_t llid;
    std::vector<uint8_t> payload;
};
/* Data PDUs handed down while no port is set. */
const std::vector<LlFrame> &ll_sent();

void reset();

}  // namespace conn
}  // namespace host_bt

#endif /* HOST_BT_CONN_H */
