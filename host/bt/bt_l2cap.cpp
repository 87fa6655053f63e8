/*
 * Simulated controller and host stack: LE links over the medium and L2CAP LE
 * credit-based channels on them (see host_bt_conn.h for the model).
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bt_internal.h"
#include "host_bt.h"
#include "host_bt_conn.h"
#include "host_rtos.h"

namespace host_bt {
namespace conn {
namespace {

// Default of Conn::mps. A channel's local MPS is the smaller of this value and its MTU, so with an
// MTU of 100 the MPS is 100, and with an MTU of 512 it is 247.
constexpr uint16_t DEFAULT_MPS = 247;
// Default link-layer payload size used to cut each L2CAP PDU into link-layer frames.
// set_ll_max_payload keeps it between 27 and 251.
constexpr uint8_t DEFAULT_LL_MAX = 27;
// Default number of SDUs the stack may hold per channel before data_req refuses more. It is also
// reported to the stack as max_ds_credits when a channel completes.
constexpr uint16_t DEFAULT_MAX_DS_CREDITS = 4;
// Ceiling for any credit count. More peer credits than this is a violation, one credit packet
// returns at most this many, and new history records start their minima here.
constexpr uint16_t MAX_CREDITS = 0xFFFF;

/* Signaling codes. */
constexpr uint8_t SIG_COMMAND_REJECT = 0x01;
constexpr uint8_t SIG_DISCONN_REQ = 0x06;
constexpr uint8_t SIG_DISCONN_RSP = 0x07;
constexpr uint8_t SIG_LE_CONN_REQ = 0x14;
constexpr uint8_t SIG_LE_CONN_RSP = 0x15;
constexpr uint8_t SIG_LE_FLOW_CREDIT = 0x16;
// Reasons carried as the only data field of a Command Reject.
constexpr uint16_t REJECT_NOT_UNDERSTOOD = 0x0000;
constexpr uint16_t REJECT_INVALID_CID = 0x0002;

// WaitRsp means we sent an LE connection request and await the peer's response. WaitCfm means the
// peer asked and the local stack must answer with conn_cfm. Closing means we sent a Disconnection
// Request and await its response.
enum class ChState { WaitRsp, WaitCfm, Open, Closing };

// Outbound SDU; sent counts the bytes of data already put into K-frames.
struct Sdu {
    std::vector<uint8_t> data;
    size_t sent = 0;
};

// One LE credit-based channel, keyed in Link::channels by its local CID. Its remote CID stays 0
// until the peer's response arrives.
struct Channel {
    ChState state = ChState::WaitRsp;
    uint16_t local_cid = 0;
    uint16_t remote_cid = 0;
    uint16_t psm = 0;
    // Disconnection Requests we send also overwrite this.
    uint8_t sig_id = 0;          /* identifier of the outstanding request */
    uint16_t local_mtu = 0;
    uint16_t local_mps = 0;
    uint16_t init_credits = 0;
    // Credits are given back only once local_credits has fallen to this value or below.
    uint16_t threshold = 0;
    uint16_t peer_mtu = 0;
    uint16_t peer_mps = 0;
    // K-frames we may still send to the peer; each K-frame sent costs one.
    int32_t peer_credits = 0;
    // K-frames the peer may still send to us; each K-frame received costs one.
    int32_t local_credits = 0;
    uint32_t to_return = 0;      /* consumed credits not yet given back */
    bool final_pending = false;  /* the last frame of a reported SDU awaits its confirmation */
    std::deque<Sdu> tx;
    // SDUs accepted by data_req whose DATA_RSP has not yet been posted; data_req keeps this below
    // Conn::max_ds_credits.
    uint16_t sdus_in_stack = 0;
    // Reassembly of an inbound SDU: rx_active is set by its first K-frame, rx_expected comes from
    // that frame's length field, and rx_sdu gathers the bytes.
    bool rx_active = false;
    uint16_t rx_expected = 0;
    std::vector<uint8_t> rx_sdu;
    size_t history = 0;          /* index of the record in Conn::history */
};

/* Position in the link's PDU stream after which an SDU is delivered. */
struct Marker {
    // The value Link::queued will have once the SDU's last link-layer frame is queued. The SDU
    // counts as sent when Link::acked reaches this value.
    uint64_t position;
    uint16_t local_cid;
};

struct Link {
    uint16_t link_id = 0;
    uint16_t conn = 0;
    // Bytes of the L2CAP PDU being reassembled from link-layer frames; it is empty when no START
    // has been seen.
    std::vector<uint8_t> rx_acl;
    // Signaling identifier for the next command we originate; it is an 8-bit counter.
    uint8_t next_sig_id = 1;
    // Counts of link-layer frames queued and acknowledged on this link; markers are compared
    // against acked.
    uint64_t queued = 0;
    uint64_t acked = 0;
    std::deque<Marker> markers;
    std::map<uint16_t, Channel> channels; /* by local cid */
    // Start offset for pump's rotation over the channels, advanced after every pass.
    size_t round_robin = 0;
};

struct PsmSecurity {
    bool active = false;
    uint8_t mode = 0;
    uint8_t key_size = 0;
};

// State of the whole simulated controller and stack. Without a port, frames go to ll_sent and are
// treated as acknowledged at once.
struct Conn {
    std::function<void(const LlOut &)> port;
    std::map<uint16_t, Link> links; /* by link id */
    bool connecting = false;
    uint16_t mps = DEFAULT_MPS;
    uint8_t ll_max = DEFAULT_LL_MAX;
    uint16_t max_ds_credits = DEFAULT_MAX_DS_CREDITS;
    // PSMs registered through psm_reg_req. An LE connection request for any other PSM is refused.
    std::map<uint16_t, bool> psms;
    std::map<uint16_t, PsmSecurity> security;
    // One record per channel ever created, in creation order. Records are only marked closed,
    // never removed, until reset.
    std::vector<ChannelView> history;
    std::vector<LlFrame> ll_sent;
    uint64_t protocol_errors = 0;
};

Conn &cn()
{
    // The single instance; reset replaces it wholesale by assignment.
    static Conn c;
    return c;
}

// Little-endian, for example 0x1234 becomes the bytes 34 12.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Caller must provide two readable bytes.
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

Link *link_by_id(uint16_t link_id)
{
    auto it = cn().links.find(link_id);
    return it == cn().links.end() ? nullptr : &it->second;
}

// Linear search; the link map is keyed by link id, not by controller connection handle.
Link *link_by_conn(uint16_t conn)
{
    for (auto &l : cn().links) {
        if (l.second.conn == conn)
            return &l.second;
    }
    return nullptr;
}

Channel *channel_of(Link &link, uint16_t local_cid)
{
    auto it = link.channels.find(local_cid);
    return it == link.channels.end() ? nullptr : &it->second;
}

// Channels in WaitRsp are skipped because their remote CID is still 0 and would match a 0 in the
// data.
Channel *channel_by_remote(Link &link, uint16_t remote_cid)
{
    for (auto &c : link.channels) {
        if (c.second.remote_cid == remote_cid && c.second.state != ChState::WaitRsp)
            return &c.second;
    }
    return nullptr;
}

// Reference into a vector, so a later new_channel push_back can invalidate it; do not hold it
// across channel creation.
ChannelView &record(const Channel &ch)
{
    return cn().history[ch.history];
}

// Copies the live channel state into its record. The two minima keep the lowest credit counts ever
// seen, so tests can check how low credits fell.
void sync_record(const Link &link, const Channel &ch)
{
    ChannelView &v = record(ch);
    v.exists = true;
    v.open = ch.state == ChState::Open;
    v.link_id = link.link_id;
    v.local_cid = ch.local_cid;
    v.remote_cid = ch.remote_cid;
    v.psm = ch.psm;
    v.local_mtu = ch.local_mtu;
    v.local_mps = ch.local_mps;
    v.peer_mtu = ch.peer_mtu;
    v.peer_mps = ch.peer_mps;
    v.peer_credits = ch.peer_credits;
    v.local_credits = ch.local_credits;
    v.min_peer_credits = std::min(v.min_peer_credits, ch.peer_credits);
    v.min_local_credits = std::min(v.min_local_credits, ch.local_credits);
}

// operator[] creates or overwrites the entry, and the assignment clears any old state. The
// record's minima start at the ceiling so the first sync sets them.
Channel &new_channel(Link &link, uint16_t local_cid)
{
    Channel &ch = link.channels[local_cid];
    ch = Channel();
    ch.local_cid = local_cid;
    ch.history = cn().history.size();
    ChannelView v;
    v.min_peer_credits = MAX_CREDITS;
    v.min_local_credits = MAX_CREDITS;
    cn().history.push_back(v);
    return ch;
}

// The record stays in history for inspection; channel() no longer finds it.
void close_record(const Channel &ch)
{
    ChannelView &v = record(ch);
    v.exists = false;
    v.open = false;
}

// Lowest dynamic CID not in use on this link; 0 means none is free, and callers turn that into a
// no-resources result.
uint16_t free_cid(const Link &link)
{
    for (uint16_t cid = L2C_CID_DYNAMIC_FIRST; cid <= L2C_CID_DYNAMIC_LAST; ++cid) {
        if (link.channels.find(cid) == link.channels.end())
            return cid;
    }
    return 0;
}

/* ---- link layer ---- */

void ll_send(Link &link, uint8_t llid, const uint8_t *data, size_t len)
{
    // Every frame counts toward queued on both paths, so marker positions stay consistent with or
    // without a port.
    Conn &c = cn();
    link.queued++;
    if (c.port) {
        LlOut out;
        out.kind = LlOutKind::Data;
        out.conn = link.conn;
        out.llid = llid;
        out.payload.assign(data, data + len);
        c.port(out);
    } else {
        c.ll_sent.push_back(LlFrame{link.link_id, llid, std::vector<uint8_t>(data, data + len)});
    }
}

// Declared ahead because acl_send acknowledges frames at once when there is no port.
void acked(Link &link, uint64_t count);

/* One L2CAP PDU (basic header added here) down to the link layer. */
void acl_send(Link &link, uint16_t cid, const std::vector<uint8_t> &info)
{
    // Basic header is the info length then the CID, both little-endian. With ll_max 27, a 30-byte
    // info makes a 34-byte PDU sent as 27 bytes in a START frame and 7 bytes in a CONTINUATION
    // frame.
    std::vector<uint8_t> pdu;
    put16(pdu, static_cast<uint16_t>(info.size()));
    put16(pdu, cid);
    pdu.insert(pdu.end(), info.begin(), info.end());
    const uint8_t max = cn().ll_max;
    for (size_t off = 0; off < pdu.size(); off += max) {
        const size_t n = std::min<size_t>(max, pdu.size() - off);
        ll_send(link, off == 0 ? LLID_START : LLID_CONTINUATION, pdu.data() + off, n);
    }
    // With no port nothing will ever acknowledge, so all outstanding frames are acknowledged here,
    // which also delivers any SDU markers already reached.
    if (!cn().port)
        acked(link, link.queued - link.acked);
}

void sig_send(Link &link, uint8_t code, uint8_t id, const std::vector<uint8_t> &data)
{
    // Signaling header: code, identifier, then a 16-bit data length.
    std::vector<uint8_t> info = {code, id};
    put16(info, static_cast<uint16_t>(data.size()));
    info.insert(info.end(), data.begin(), data.end());
    acl_send(link, L2C_CID_SIGNALING, info);
}

/* ---- channels ---- */

template <typename T>
void post(uint16_t command, const T &rec)
{
    post_event(command, bytes_of(rec));
}

void post_chann_rsp(uint16_t command, uint16_t link_id, uint16_t channel, uint16_t cause)
{
    T_BTIF_LE_CREDIT_BASED_CHANN_RSP rsp{link_id, channel, cause};
    post(command, rsp);
}

void pump(Link &link);

void send_credits(Link &link, Channel &ch)
{
    // Owed credits are returned all at once, but only when local_credits has dropped to the
    // threshold. With 10 initial credits and a threshold of 2, eight non-final K-frames leave
    // local_credits at 2 and to_return at 8, so 8 are sent and local_credits goes back to 10.
    if (ch.to_return == 0 || ch.local_credits > static_cast<int32_t>(ch.threshold))
        return;
    const uint16_t credits = static_cast<uint16_t>(std::min<uint32_t>(ch.to_return, MAX_CREDITS));
    std::vector<uint8_t> d;
    put16(d, ch.local_cid);
    put16(d, credits);
    sig_send(link, SIG_LE_FLOW_CREDIT, link.next_sig_id++, d);
    ch.local_credits += credits;
    ch.to_return -= credits;
    record(ch).credit_packets_sent++;
    sync_record(link, ch);
}

/* Removes a channel (its SDUs still queued are dropped with their buffers). */
void drop_channel(Link &link, uint16_t local_cid)
{
    // Markers are removed so acked() posts no DATA_RSP for SDUs of a channel that is gone.
    Channel *ch = channel_of(link, local_cid);
    if (ch == nullptr)
        return;
    close_record(*ch);
    link.markers.erase(std::remove_if(link.markers.begin(), link.markers.end(),
                                      [local_cid](const Marker &m) { return m.local_cid == local_cid; }),
                       link.markers.end());
    link.channels.erase(local_cid);
}

/* The channel broke the protocol: disconnect it. */
void violation(Link &link, Channel &ch)
{
    // The error is counted in every state. Only an open channel is moved to Closing, has its
    // queued SDUs discarded, and is sent a Disconnection Request. It stays until the peer
    // responds.
    cn().protocol_errors++;
    if (ch.state != ChState::Open)
        return;
    ch.state = ChState::Closing;
    ch.tx.clear();
    std::vector<uint8_t> d;
    put16(d, ch.remote_cid);
    put16(d, ch.local_cid);
    ch.sig_id = link.next_sig_id++;
    sig_send(link, SIG_DISCONN_REQ, ch.sig_id, d);
    sync_record(link, ch);
}

void acked(Link &link, uint64_t count)
{
    // Each marker reached by the acknowledged count yields one DATA_RSP with cause 0, in queue
    // order. Markers whose channel has vanished are consumed silently.
    link.acked += count;
    while (!link.markers.empty() && link.markers.front().position <= link.acked) {
        const Marker m = link.markers.front();
        link.markers.pop_front();
        Channel *ch = channel_of(link, m.local_cid);
        if (ch == nullptr)
            continue;
        if (ch->sdus_in_stack > 0)
            ch->sdus_in_stack--;
        record(*ch).sdus_sent++;
        post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP, link.link_id, m.local_cid, 0);
    }
}

/* Sends one K-frame of the channel's first SDU; false when it cannot. */
bool send_kframe(Link &link, Channel &ch)
{
    // Needs an open channel, a queued SDU and at least one peer credit. The first K-frame of an
    // SDU carries the 2-byte SDU length, so it holds peer_mps - 2 data bytes. With peer_mps 23, a
    // 50-byte SDU goes as 21, 23 and 6 bytes, using three credits.
    if (ch.state != ChState::Open || ch.tx.empty() || ch.peer_credits <= 0)
        return false;
    Sdu &sdu = ch.tx.front();
    std::vector<uint8_t> info;
    size_t room = ch.peer_mps;
    if (sdu.sent == 0) {
        put16(info, static_cast<uint16_t>(sdu.data.size()));
        room -= 2;
    }
    const size_t n = std::min(room, sdu.data.size() - sdu.sent);
    info.insert(info.end(), sdu.data.begin() + static_cast<long>(sdu.sent),
                sdu.data.begin() + static_cast<long>(sdu.sent + n));
    sdu.sent += n;
    ch.peer_credits--;
    ChannelView &v = record(ch);
    v.kframes_sent++;
    v.largest_kframe_sent = std::max<uint16_t>(v.largest_kframe_sent, static_cast<uint16_t>(info.size()));
    const bool done = sdu.sent >= sdu.data.size();
    const uint16_t cid = ch.local_cid;
    if (done)
        ch.tx.pop_front();
    sync_record(link, ch);
    if (done) {
        /* The SDU is delivered once every PDU up to its last one is acknowledged; the
         * marker goes in before the frame so that an acknowledgment at once finds it. */
        const uint8_t max = cn().ll_max;
        // Link-layer frames this PDU will take, the 4-byte basic header included. A 23-byte info
        // with ll_max 27 makes 27 bytes, so 1 frame.
        const uint64_t frames = (info.size() + 4 + max - 1) / max;
        link.markers.push_back(Marker{link.queued + frames, cid});
    }
    acl_send(link, ch.remote_cid, info);
    return true;
}

// Channel ids are re-read on each pass and each one looked up again before use. A pass ends the
// loop when no channel could send, for example all out of peer credits or queues empty.
void pump(Link &link)
{
    /* One K-frame per channel in turn while any can send. */
    for (;;) {
        bool sent = false;
        std::vector<uint16_t> cids;
        for (const auto &c : link.channels)
            cids.push_back(c.first);
        for (size_t i = 0; i < cids.size(); ++i) {
            const uint16_t cid = cids[(link.round_robin + i) % cids.size()];
            Channel *ch = channel_of(link, cid);
            if (ch != nullptr && send_kframe(link, *ch))
                sent = true;
        }
        link.round_robin++;
        if (!sent)
            return;
    }
}

/* ---- signaling ---- */

void reject(Link &link, uint8_t id, uint16_t reason)
{
    std::vector<uint8_t> d;
    put16(d, reason);
    sig_send(link, SIG_COMMAND_REJECT, id, d);
}

// Request data is PSM, source CID, MTU, MPS and credits, 10 bytes in all. Checks run in this
// order: PSM registered, security, source CID range, source CID already used, then parameter
// limits. The first failure wins. On success the channel waits in WaitCfm and the peer gets no
// response until btif_le_credit_based_conn_cfm answers.
void on_conn_req(Link &link, uint8_t id, const uint8_t *d, uint16_t len)
{
    if (len != 10) {
        reject(link, id, REJECT_NOT_UNDERSTOOD);
        return;
    }
    const uint16_t psm = get16(d);
    const uint16_t scid = get16(d + 2);
    const uint16_t mtu = get16(d + 4);
    const uint16_t mps = get16(d + 6);
    const uint16_t credits = get16(d + 8);
    uint16_t result = L2C_RESULT_SUCCESS;
    Conn &c = cn();
    auto sec = c.security.find(psm);
    if (c.psms.find(psm) == c.psms.end())
        result = L2C_RESULT_PSM_NOT_SUPPORTED;
    else if (sec != c.security.end() && sec->second.active && sec->second.mode != 0)
        result = L2C_RESULT_INSUFFICIENT_AUTHENTICATION; /* links here are never encrypted */
    else if (scid < L2C_CID_DYNAMIC_FIRST || scid > L2C_CID_DYNAMIC_LAST)
        result = L2C_RESULT_INVALID_SOURCE_CID;
    else if (channel_by_remote(link, scid) != nullptr)
        result = L2C_RESULT_SOURCE_CID_ALLOCATED;
    else if (mtu < L2C_MIN_MTU || mps < L2C_MIN_MTU || mps > 65533)
        result = L2C_RESULT_UNACCEPTABLE_PARAMETERS;
    const uint16_t cid = result == L2C_RESULT_SUCCESS ? free_cid(link) : 0;
    if (result == L2C_RESULT_SUCCESS && cid == 0)
        result = L2C_RESULT_NO_RESOURCES;
    // A refusal carries zero destination CID, MTU, MPS and credits, followed by the result.
    if (result != L2C_RESULT_SUCCESS) {
        std::vector<uint8_t> r;
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, result);
        sig_send(link, SIG_LE_CONN_RSP, id, r);
        return;
    }
    Channel &ch = new_channel(link, cid);
    ch.state = ChState::WaitCfm;
    ch.remote_cid = scid;
    ch.psm = psm;
    ch.sig_id = id;
    ch.peer_mtu = mtu;
    ch.peer_mps = mps;
    ch.peer_credits = credits;
    sync_record(link, ch);
    // The stack learns of the request through CONN_IND; local MTU, MPS and credits stay 0 until
    // its confirmation.
    T_BTIF_LE_CREDIT_BASED_CONN_IND ind{link.link_id, cid, psm};
    post(BTIF_MSG_LE_CREDIT_BASED_CONN_IND, ind);
}

// Posts CONN_CMPL_INFO. With no channel, as on failure, only cause, link and CID are filled and
// the rest stays zero.
void complete(uint16_t link_id, uint16_t cid, uint16_t cause, const Channel *ch)
{
    T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.cause = cause;
    info.link_id = link_id;
    info.channel = cid;
    if (ch != nullptr) {
        info.remote_mtu = ch->peer_mtu;
        info.remote_credits = static_cast<uint16_t>(ch->peer_credits);
        info.max_ds_credits = cn().max_ds_credits;
    }
    post(BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO, info);
}

// The response is matched to our request by identifier among WaitRsp channels. An unmatched or
// wrongly sized response is ignored. Data is destination CID, MTU, MPS, credits and result.
void on_conn_rsp(Link &link, uint8_t id, const uint8_t *d, uint16_t len)
{
    Channel *ch = nullptr;
    for (auto &c : link.channels) {
        if (c.second.state == ChState::WaitRsp && c.second.sig_id == id)
            ch = &c.second;
    }
    if (ch == nullptr || len != 10)
        return;
    const uint16_t dcid = get16(d);
    const uint16_t mtu = get16(d + 2);
    const uint16_t mps = get16(d + 4);
    const uint16_t credits = get16(d + 6);
    uint16_t result = get16(d + 8);
    if (result == L2C_RESULT_SUCCESS &&
        (dcid < L2C_CID_DYNAMIC_FIRST || dcid > L2C_CID_DYNAMIC_LAST || mtu < L2C_MIN_MTU ||
         mps < L2C_MIN_MTU || mps > 65533))
        result = L2C_RESULT_UNACCEPTABLE_PARAMETERS;
    const uint16_t cid = ch->local_cid;
    if (result != L2C_RESULT_SUCCESS) {
        drop_channel(link, cid);
        // The stack sees L2C_ERR plus the low byte of the result, for example result 0x0002
        // becomes cause 0x0202. The channel is gone before the report.
        complete(link.link_id, cid, static_cast<uint16_t>(L2C_ERR | (result & 0xFF)), nullptr);
        return;
    }
    ch->remote_cid = dcid;
    ch->peer_mtu = mtu;
    ch->peer_mps = mps;
    ch->peer_credits = credits;
    ch->state = ChState::Open;
    sync_record(link, *ch);
    complete(link.link_id, cid, 0, ch);
    pump(link);
}

// Data is the peer's CID, which is our remote CID, then the added credits. The sum is taken in 32
// bits so that going past 0xFFFF can be caught: 0xFFF0 plus 0x20 gives 0x10010 and disconnects the
// channel.
void on_credit(Link &link, const uint8_t *d, uint16_t len)
{
    if (len != 4)
        return;
    Channel *ch = channel_by_remote(link, get16(d));
    if (ch == nullptr || ch->state != ChState::Open)
        return;
    const int32_t credits = ch->peer_credits + get16(d + 2);
    if (credits > MAX_CREDITS) {
        violation(link, *ch);
        return;
    }
    ch->peer_credits = credits;
    sync_record(link, *ch);
    T_BTIF_LE_CREDIT_BASED_CREDIT_INFO info{link.link_id, ch->local_cid,
                                            static_cast<uint16_t>(ch->peer_credits)};
    // The stack is told the new total, and any SDUs waiting for credits are sent.
    post(BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO, info);
    pump(link);
}

// Here the destination CID is our local CID and the source CID is the peer's. Both must match an
// existing channel or the request is rejected with invalid CID. The response goes out before the
// channel is dropped.
void on_disconn_req(Link &link, uint8_t id, const uint8_t *d, uint16_t len)
{
    if (len != 4)
        return;
    const uint16_t dcid = get16(d);
    const uint16_t scid = get16(d + 2);
    Channel *ch = channel_of(link, dcid);
    if (ch == nullptr || ch->remote_cid != scid) {
        reject(link, id, REJECT_INVALID_CID);
        return;
    }
    std::vector<uint8_t> r;
    put16(r, dcid);
    put16(r, scid);
    sig_send(link, SIG_DISCONN_RSP, id, r);
    const bool was_closing = ch->state == ChState::Closing;
    drop_channel(link, dcid);
    if (was_closing) /* both ends asked: ours is answered by theirs */
        post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP, link.link_id, dcid, 0);
    else
        post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND, link.link_id, dcid,
                       HCI_ERR_REMOTE_USER_TERMINATED);
}

// In a response the destination CID is the peer's and the source CID is ours. Only a channel we
// are closing accepts it; any other response is ignored.
void on_disconn_rsp(Link &link, const uint8_t *d, uint16_t len)
{
    if (len != 4)
        return;
    const uint16_t dcid = get16(d);
    const uint16_t scid = get16(d + 2);
    Channel *ch = channel_of(link, scid);
    if (ch == nullptr || ch->remote_cid != dcid || ch->state != ChState::Closing)
        return;
    drop_channel(link, scid);
    post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP, link.link_id, scid, 0);
}

// One command per signaling PDU. A PDU whose length field disagrees with its size is dropped
// without a reply. A Command Reject from the peer is ignored, and unknown codes get a
// not-understood reject.
void on_signal(Link &link, const std::vector<uint8_t> &info)
{
    if (info.size() < 4)
        return;
    const uint8_t code = info[0];
    const uint8_t id = info[1];
    const uint16_t len = get16(&info[2]);
    if (static_cast<size_t>(len) + 4 != info.size())
        return;
    const uint8_t *d = info.data() + 4;
    switch (code) {
    case SIG_LE_CONN_REQ:
        on_conn_req(link, id, d, len);
        break;
    case SIG_LE_CONN_RSP:
        on_conn_rsp(link, id, d, len);
        break;
    case SIG_LE_FLOW_CREDIT:
        on_credit(link, d, len);
        break;
    case SIG_DISCONN_REQ:
        on_disconn_req(link, id, d, len);
        break;
    case SIG_DISCONN_RSP:
        on_disconn_rsp(link, d, len);
        break;
    case SIG_COMMAND_REJECT:
        break;
    default:
        reject(link, id, REJECT_NOT_UNDERSTOOD);
        break;
    }
}

// The frame is counted before it is checked. A frame without a local credit, or larger than the
// local MPS, is a violation.
void on_kframe(Link &link, Channel &ch, const std::vector<uint8_t> &info)
{
    ChannelView &v = record(ch);
    v.kframes_received++;
    if (ch.local_credits <= 0 || info.size() > ch.local_mps) {
        violation(link, ch);
        return;
    }
    ch.local_credits--;
    size_t at = 0;
    // The first K-frame must hold the 2-byte SDU length, and that length may not exceed the local
    // MTU.
    if (!ch.rx_active) {
        if (info.size() < 2) {
            violation(link, ch);
            return;
        }
        ch.rx_expected = get16(info.data());
        at = 2;
        if (ch.rx_expected > ch.local_mtu) {
            violation(link, ch);
            return;
        }
        ch.rx_active = true;
        ch.rx_sdu.clear();
    }
    ch.rx_sdu.insert(ch.rx_sdu.end(), info.begin() + static_cast<long>(at), info.end());
    // More bytes than the announced length is a violation. With 100 announced and 90 held, a
    // 20-byte frame makes 110.
    if (ch.rx_sdu.size() > ch.rx_expected) {
        violation(link, ch);
        return;
    }
    // A non-final frame earns its credit back at once. The credit of the final frame waits for
    // btif_le_credit_based_data_cfm, through final_pending.
    if (ch.rx_sdu.size() < ch.rx_expected) {
        ch.to_return++;
        send_credits(link, ch);
        sync_record(link, ch);
        return;
    }
    ch.rx_active = false;
    v.sdus_received++;
    ch.final_pending = true;
    sync_record(link, ch);
    // DATA_IND payload is the record's header fields up to its data member, followed directly by
    // the SDU bytes.
    std::vector<uint8_t> payload(offsetof(T_BTIF_LE_CREDIT_BASED_DATA_IND, data) + ch.rx_sdu.size());
    T_BTIF_LE_CREDIT_BASED_DATA_IND head;
    std::memset(&head, 0, sizeof(head));
    head.link_id = link.link_id;
    head.channel = ch.local_cid;
    head.value_len = static_cast<uint16_t>(ch.rx_sdu.size());
    head.gap = 0;
    std::memcpy(payload.data(), &head, offsetof(T_BTIF_LE_CREDIT_BASED_DATA_IND, data));
    std::copy(ch.rx_sdu.begin(), ch.rx_sdu.end(),
              payload.begin() + offsetof(T_BTIF_LE_CREDIT_BASED_DATA_IND, data));
    ch.rx_sdu.clear();
    post_event(BTIF_MSG_LE_CREDIT_BASED_DATA_IND, std::move(payload));
}

void on_l2cap(Link &link, const std::vector<uint8_t> &pdu)
{
    // on_data only hands over complete PDUs whose length matches, so the 4-byte header is present.
    // Frames for an unknown or not-yet-open dynamic CID are dropped.
    const uint16_t cid = get16(&pdu[2]);
    const std::vector<uint8_t> info(pdu.begin() + 4, pdu.end());
    if (cid == L2C_CID_SIGNALING) {
        on_signal(link, info);
        return;
    }
    if (cid == host_bt::ATT_CID) {
        gatt_on_att(link.link_id, info);
        return;
    }
    Channel *ch = channel_of(link, cid);
    if (ch != nullptr && ch->state == ChState::Open)
        on_kframe(link, *ch, info);
}

// A START frame always begins a new PDU and discards any partial one. A CONTINUATION with nothing
// started is ignored. When the header says 30, a 27-byte START and a 7-byte CONTINUATION make 34,
// which is delivered; anything longer is counted as an error and discarded.
void on_data(Link &link, uint8_t llid, const std::vector<uint8_t> &payload)
{
    if (llid == LLID_START) {
        link.rx_acl = payload;
    } else if (llid == LLID_CONTINUATION && !link.rx_acl.empty()) {
        link.rx_acl.insert(link.rx_acl.end(), payload.begin(), payload.end());
    } else {
        return;
    }
    if (link.rx_acl.size() < 4)
        return;
    const size_t want = 4 + get16(link.rx_acl.data());
    if (link.rx_acl.size() < want)
        return;
    std::vector<uint8_t> pdu;
    pdu.swap(link.rx_acl);
    if (pdu.size() > want) {
        cn().protocol_errors++;
        return;
    }
    on_l2cap(link, pdu);
}

/* The link went down: its channels first, then the link itself. */
void link_down(uint16_t link_id, uint8_t reason, bool report_link)
{
    Link *link = link_by_id(link_id);
    if (link != nullptr) {
        std::vector<uint16_t> cids;
        for (const auto &c : link->channels)
            if (c.second.state != ChState::WaitCfm)
                cids.push_back(c.first);
        for (auto &c : link->channels)
            close_record(c.second);
        cn().links.erase(link_id);
        gatt_link_down(link_id);
        for (uint16_t cid : cids) {
            T_BTIF_LE_CREDIT_BASED_CHANN_RSP ind{link_id, cid, reason};
            deliver_now(BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND, &ind, sizeof(ind));
        }
    }
    if (report_link) {
        T_BTIF_LE_DISCONN_IND ind{link_id, reason};
        deliver_now(BTIF_MSG_LE_DISCONN_IND, &ind, sizeof(ind));
    }
}

}  // namespace

void set_port(std::function<void(const LlOut &out)> port)
{
    cn().port = std::move(port);
}

// Only one attempt at a time, and only with a port. The outcome arrives later through ll_event as
// Connected, or as Disconnected with no link while connecting.
bool connect(const uint8_t *peer_addr, bool peer_random, uint16_t interval)
{
    Conn &c = cn();
    if (!c.port || c.connecting || peer_addr == nullptr)
        return false;
    c.connecting = true;
    gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_INITIATING;
    LlOut out;
    out.kind = LlOutKind::Connect;
    std::memcpy(out.peer_addr, peer_addr, GAP_BD_ADDR_LEN);
    out.peer_random = peer_random;
    out.interval = interval;
    c.port(out);
    return true;
}

void ll_event(const LlIn &in)
{
    Conn &c = cn();
    switch (in.kind) {
    case LlInKind::Connected: {
        // Only the master role came from our own connect, so only it ends the attempt.
        if (in.role == GAP_LINK_ROLE_MASTER) {
            c.connecting = false;
            gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_IDLE;
        }
        const uint8_t conn_id = link_create(GAP_CONN_STATE_CONNECTED, in.role, in.peer_addr,
                                            in.peer_random ? GAP_REMOTE_ADDR_LE_RANDOM
                                                           : GAP_REMOTE_ADDR_LE_PUBLIC);
        // A result of 0xFF means the link table had no room.
        if (conn_id == 0xFF) {
            /* No room for the link: the controller ends it at once. */
            if (c.port) {
                LlOut out;
                out.kind = LlOutKind::Disconnect;
                out.conn = in.conn;
                out.reason = 0x14; /* remote device terminated, low resources */
                c.port(out);
            }
            return;
        }
        T_LE_LINK &rec = gap_link_table[conn_id];
        rec.conn_interval = in.interval;
        rec.conn_latency = in.latency;
        rec.conn_supervision_timeout = in.timeout;
        // The link is keyed by the GAP table's link id, and any old entry under that id is
        // replaced by a fresh one.
        Link &link = c.links[rec.link_id];
        link = Link();
        link.link_id = rec.link_id;
        link.conn = in.conn;
        return;
    }
    case LlInKind::Data: {
        Link *link = link_by_conn(in.conn);
        if (link != nullptr)
            on_data(*link, in.llid, in.payload);
        return;
    }
    case LlInKind::Acked: {
        Link *link = link_by_conn(in.conn);
        if (link != nullptr) {
            acked(*link, in.count);
            // After acknowledgments the channels get another turn to send.
            pump(*link);
        }
        return;
    }
    case LlInKind::Disconnected: {
        Link *link = link_by_conn(in.conn);
        if (link == nullptr) {
            // With no link yet, the disconnection ends our attempt. The stack sees HCI_ERR plus
            // the controller's reason, for example 0x3E becomes 0x013E.
            if (c.connecting) { /* the connection could not be established */
                c.connecting = false;
                gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_IDLE;
                gap_send_dev_state(static_cast<uint16_t>(HCI_ERR | in.reason));
            }
            return;
        }
        link_down(link->link_id, in.reason, true);
        return;
    }
    }
}

void set_mps(uint16_t mps)
{
    // Raised to L2C_MIN_MTU when lower; only channels created or confirmed afterwards use it.
    cn().mps = std::max<uint16_t>(L2C_MIN_MTU, mps);
}

void set_ll_max_payload(uint8_t octets)
{
    // Clamped to 27..251, so 10 becomes 27.
    cn().ll_max = std::max<uint8_t>(27, std::min<uint8_t>(251, octets));
}

void set_max_ds_credits(uint16_t sdus)
{
    // At least 1, so data_req can always hold one SDU.
    cn().max_ds_credits = std::max<uint16_t>(1, sdus);
}

ChannelView channel(uint16_t link_id, uint16_t local_cid)
{
    // Returns the first live record for the link and CID; closed records are skipped, so an empty
    // view means no such channel exists now.
    for (const ChannelView &v : cn().history) {
        if (v.link_id == link_id && v.local_cid == local_cid && v.exists)
            return v;
    }
    return ChannelView();
}

std::vector<ChannelView> channel_history()
{
    return cn().history;
}

uint64_t protocol_errors()
{
    return cn().protocol_errors;
}

const std::vector<LlFrame> &ll_sent()
{
    return cn().ll_sent;
}

void reset()
{
    // Everything goes, the port and history included, and no events are posted.
    cn() = Conn();
}

}  // namespace conn

void conn_reset()
{
    conn::reset();
}

// ATT PDUs share the link's fragmentation and acknowledgment count, but no SDU markers.
bool conn_att_send(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    conn::Link *link = conn::link_by_id(link_id);
    if (link == nullptr)
        return false;
    conn::acl_send(*link, ATT_CID, pdu);
    return true;
}

// The controller is sent reason 0x13 while channels and GATT see the given reason. No
// LE_DISCONN_IND is delivered here.
void conn_local_disconnect(uint16_t link_id, uint8_t reason)
{
    conn::Conn &c = conn::cn();
    conn::Link *link = conn::link_by_id(link_id);
    if (link != nullptr && c.port) {
        conn::LlOut out;
        out.kind = conn::LlOutKind::Disconnect;
        out.conn = link->conn;
        out.reason = HCI_ERR_REMOTE_USER_TERMINATED;
        c.port(out);
    }
    conn::link_down(link_id, reason, false);
}

}  // namespace host_bt

/* ---- Stack interface ---- */

using host_bt::conn::Channel;
using host_bt::conn::ChState;
using host_bt::conn::cn;
using host_bt::conn::Link;

namespace {

// Fields are put as 16-bit little-endian values; the second member is 0.
host_bt::Request req_of(uint16_t rsp_type, std::initializer_list<uint16_t> fields)
{
    host_bt::Request r{rsp_type, 0, {}};
    for (uint16_t f : fields)
        host_bt::conn::put16(r.params, f);
    return r;
}

}  // namespace

extern "C" {

bool btif_le_credit_based_conn_req(uint16_t link_id, uint16_t le_psm, uint16_t mtu,
                                   uint16_t init_credits, uint16_t credits_threshold)
{
    using namespace host_bt::conn;
    Link *link = link_by_id(link_id);
    // take_refusal_for is evaluated first, so a pending refusal is used up even when the link is
    // unknown. A refused call records nothing.
    if (host_bt::take_refusal_for(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP) || link == nullptr ||
        mtu < L2C_MIN_MTU || init_credits == 0)
        return false;
    host_bt::record_request(
        req_of(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP, {link_id, le_psm, mtu, init_credits, credits_threshold}));
    // A failure rule, or no free CID, answers with a CONN_RSP carrying that cause and channel 0;
    // no channel is made and the call still reports success.
    const uint16_t failure = host_bt::take_failure_for(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP);
    const uint16_t cid = failure == 0 ? free_cid(*link) : 0;
    if (failure != 0 || cid == 0) {
        T_BTIF_LE_CREDIT_BASED_CONN_RSP rsp{link_id, 0,
                                            failure != 0 ? failure
                                                         : static_cast<uint16_t>(host_bt::L2C_ERR |
                                                                                 L2C_RESULT_NO_RESOURCES)};
        post(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP, rsp);
        return true;
    }
    Channel &ch = new_channel(*link, cid);
    ch.state = ChState::WaitRsp;
    ch.psm = le_psm;
    ch.local_mtu = mtu;
    ch.local_mps = std::min(cn().mps, mtu);
    ch.init_credits = init_credits;
    ch.threshold = credits_threshold;
    ch.local_credits = init_credits;
    ch.sig_id = link->next_sig_id++;
    sync_record(*link, ch);
    // CONN_RSP with the new CID is queued before the request goes to the peer. The completion
    // follows later through on_conn_rsp.
    T_BTIF_LE_CREDIT_BASED_CONN_RSP rsp{link_id, cid, 0};
    post(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP, rsp);
    std::vector<uint8_t> d;
    put16(d, le_psm);
    put16(d, cid);
    put16(d, mtu);
    put16(d, ch.local_mps);
    put16(d, init_credits);
    sig_send(*link, SIG_LE_CONN_REQ, ch.sig_id, d);
    return true;
}

bool btif_le_credit_based_conn_cfm(uint16_t link_id, uint16_t channel, uint16_t mtu,
                                   uint16_t init_credits, uint16_t credits_threshold, uint16_t cause)
{
    using namespace host_bt::conn;
    // Recorded before any check, with response type 0, so rejected calls appear in requests() too.
    host_bt::record_request(req_of(0, {link_id, channel, mtu, init_credits, credits_threshold, cause}));
    Link *link = link_by_id(link_id);
    Channel *ch = link != nullptr ? channel_of(*link, channel) : nullptr;
    if (ch == nullptr || ch->state != ChState::WaitCfm)
        return false;
    // A nonzero cause is passed to the peer as its low byte, for example L2C_ERR | 0x05 gives
    // result 0x05.
    uint16_t result = cause == 0 ? L2C_RESULT_SUCCESS : static_cast<uint16_t>(cause & 0xFF);
    if (result == L2C_RESULT_SUCCESS && (mtu < L2C_MIN_MTU || init_credits == 0))
        result = L2C_RESULT_UNACCEPTABLE_PARAMETERS;
    std::vector<uint8_t> r;
    // On refusal the peer gets zeroed fields and the result, the channel is dropped, and the stack
    // gets no CONN_CMPL_INFO.
    if (result != L2C_RESULT_SUCCESS) {
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, result);
        sig_send(*link, SIG_LE_CONN_RSP, ch->sig_id, r);
        drop_channel(*link, channel);
        return true;
    }
    ch->local_mtu = mtu;
    ch->local_mps = std::min(cn().mps, mtu);
    ch->init_credits = init_credits;
    ch->threshold = credits_threshold;
    ch->local_credits = init_credits;
    ch->state = ChState::Open;
    // The response carries our CID, MTU, MPS and initial credits; then the stack gets completion,
    // and queued data may flow.
    put16(r, channel);
    put16(r, mtu);
    put16(r, ch->local_mps);
    put16(r, init_credits);
    put16(r, L2C_RESULT_SUCCESS);
    sig_send(*link, SIG_LE_CONN_RSP, ch->sig_id, r);
    sync_record(*link, *ch);
    complete(link_id, channel, 0, ch);
    pump(*link);
    return true;
}

bool btif_le_credit_based_disconn_req(uint16_t link_id, uint16_t channel)
{
    using namespace host_bt::conn;
    Link *link = link_by_id(link_id);
    Channel *ch = link != nullptr ? channel_of(*link, channel) : nullptr;
    // Only an open channel can be closed this way; a pending refusal is used up first.
    if (host_bt::take_refusal_for(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP) || ch == nullptr ||
        ch->state != ChState::Open)
        return false;
    host_bt::record_request(req_of(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP, {link_id, channel}));
    const uint16_t failure = host_bt::take_failure_for(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP);
    // A failure rule answers with DISCONN_RSP carrying the cause and leaves the channel open.
    if (failure != 0) {
        post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP, link_id, channel, failure);
        return true;
    }
    // Queued SDUs are discarded, and DISCONN_RSP is posted when the peer's response or its
    // crossing request arrives.
    ch->state = ChState::Closing;
    ch->tx.clear();
    std::vector<uint8_t> d;
    put16(d, ch->remote_cid);
    put16(d, ch->local_cid);
    ch->sig_id = link->next_sig_id++;
    sync_record(*link, *ch);
    sig_send(*link, SIG_DISCONN_REQ, ch->sig_id, d);
    return true;
}

bool btif_le_credit_based_disconn_cfm(uint16_t link_id, uint16_t channel)
{
    // Only recorded; the channel was already dropped when the peer's request arrived.
    host_bt::record_request(req_of(0, {link_id, channel}));
    return true;
}

bool btif_le_credit_based_data_req(void *p_buffer, uint16_t link_id, uint16_t channel,
                                   uint16_t length, uint16_t offset)
{
    using namespace host_bt::conn;
    Link *link = link_by_id(link_id);
    Channel *ch = link != nullptr ? channel_of(*link, channel) : nullptr;
    // Refused without taking the buffer when it is null, the channel is not open, the length is 0
    // or over the peer's MTU, or the channel already holds max_ds_credits SDUs.
    if (host_bt::take_refusal_for(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP) || p_buffer == nullptr ||
        ch == nullptr || ch->state != ChState::Open || length == 0 || length > ch->peer_mtu ||
        ch->sdus_in_stack >= cn().max_ds_credits)
        return false;
    // The SDU starts offset bytes into the buffer.
    const uint8_t *p = static_cast<const uint8_t *>(p_buffer) + offset;
    Sdu sdu;
    sdu.data.assign(p, p + length);
    /* The stack owns an accepted buffer; its data is copied, so it goes back now. */
    btif_buffer_put(p_buffer);
    // The recorded parameters are link and channel followed by the SDU bytes.
    host_bt::Request r = req_of(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP, {link_id, channel});
    r.params.insert(r.params.end(), sdu.data.begin(), sdu.data.end());
    host_bt::record_request(std::move(r));
    const uint16_t failure = host_bt::take_failure_for(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP);
    // A failure rule answers with DATA_RSP carrying the cause, and the SDU is not queued.
    if (failure != 0) {
        post_chann_rsp(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP, link_id, channel, failure);
        return true;
    }
    // Counted as held until acked() posts its DATA_RSP.
    ch->sdus_in_stack++;
    ch->tx.push_back(std::move(sdu));
    pump(*link);
    return true;
}

bool btif_le_credit_based_data_cfm(uint16_t link_id, uint16_t channel, uint16_t cause)
{
    using namespace host_bt::conn;
    (void)cause;
    Link *link = link_by_id(link_id);
    Channel *ch = link != nullptr ? channel_of(*link, channel) : nullptr;
    // Valid only after an SDU was reported and before it was confirmed; cause is ignored. The
    // confirmed credit joins those owed and goes back under the threshold rule.
    if (ch == nullptr || !ch->final_pending)
        return false;
    ch->final_pending = false;
    ch->to_return++;
    send_credits(*link, *ch);
    sync_record(*link, *ch);
    return true;
}

bool btif_le_credit_based_psm_reg_req(uint16_t le_psm, uint8_t action)
{
    host_bt::Request r = req_of(BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP, {le_psm});
    r.params.push_back(action);
    // The callback builds the answer from the cause chosen for the request. When that cause is 0
    // it applies the change: PSM 1..0xFF, action 1 registers and action 0 deregisters. Any other
    // value, or deregistering an unknown PSM, gives PSM_NOT_SUPPORTED.
    return host_bt::submit(r, [le_psm, action](const host_bt::Request &, uint16_t cause) {
        auto &psms = host_bt::conn::cn().psms;
        if (cause == 0) {
            if (le_psm == 0 || le_psm > 0xFF || action > 1)
                cause = static_cast<uint16_t>(host_bt::L2C_ERR |
                                              host_bt::conn::L2C_RESULT_PSM_NOT_SUPPORTED);
            else if (action == 1)
                psms[le_psm] = true;
            else if (psms.erase(le_psm) == 0)
                cause = static_cast<uint16_t>(host_bt::L2C_ERR |
                                              host_bt::conn::L2C_RESULT_PSM_NOT_SUPPORTED);
        }
        T_BTIF_LE_CREDIT_BASED_PSM_REG_RSP rsp{le_psm, cause};
        return host_bt::bytes_of(rsp);
    });
}

bool btif_le_credit_based_security_reg_req(uint16_t le_psm, bool active, uint8_t mode,
                                           uint8_t key_size)
{
    host_bt::Request r = req_of(BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP, {le_psm});
    r.params.push_back(active ? 1 : 0);
    r.params.push_back(mode);
    r.params.push_back(key_size);
    // Mode must be at most 5. An active entry with nonzero mode needs a key size of 7..16. A
    // stored entry that is active with nonzero mode makes on_conn_req refuse that PSM.
    return host_bt::submit(r, [le_psm, active, mode, key_size](const host_bt::Request &, uint16_t cause) {
        if (cause == 0) {
            if (mode > 5 || (active && mode != 0 && (key_size < 7 || key_size > 16)))
                cause = static_cast<uint16_t>(host_bt::L2C_ERR |
                                              host_bt::conn::L2C_RESULT_UNACCEPTABLE_PARAMETERS);
            else
                host_bt::conn::cn().security[le_psm] = host_bt::conn::PsmSecurity{active, mode, key_size};
        }
        T_BTIF_LE_CREDIT_BASED_SECURITY_REG_RSP rsp{cause};
        return host_bt::bytes_of(rsp);
    });
}

}  // extern "C"
