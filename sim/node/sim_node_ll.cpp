#include "sim_node_ll.h"

#include <algorithm>
#include <cstring>

#include "host_rtos.h"

namespace sim_node_ll
{

void to_msg(const host_bt::conn::LlOut &out, sim_ll_msg_t &m)
{
    std::memset(&m, 0, sizeof(m));
    switch (out.kind)
    {
    case host_bt::conn::LlOutKind::Connect:
        m.kind = SIM_LL_CONNECT;
        break;
    case host_bt::conn::LlOutKind::Data:
        m.kind = SIM_LL_DATA;
        break;
    case host_bt::conn::LlOutKind::Disconnect:
        m.kind = SIM_LL_DISCONNECT;
        break;
    }
    m.conn = out.conn;
    std::memcpy(m.peer_addr, out.peer_addr, SIM_ADV_ADDR_LEN);
    m.peer_random = out.peer_random ? 1 : 0;
    m.interval = out.interval;
    m.llid = out.llid;
    m.reason = out.reason;
    m.len = static_cast<uint8_t>(std::min<size_t>(out.payload.size(), SIM_LL_PAYLOAD_MAX));
    if (m.len > 0)
        std::memcpy(m.payload, out.payload.data(), m.len);
}

void send(const sim_host_api_t *host, uint32_t index, const host_bt::conn::LlOut &out)
{
    if (host == nullptr || host->ll == nullptr)
        return;
    sim_ll_msg_t m;
    to_msg(out, m);
    host->ll(host->ctx, index, host_rtos::now(), &m);
}

bool to_event(const sim_ll_msg_t &msg, host_bt::conn::LlIn &in)
{
    switch (msg.kind)
    {
    case SIM_LL_CONNECTED:
        in.kind = host_bt::conn::LlInKind::Connected;
        break;
    case SIM_LL_DATA:
        in.kind = host_bt::conn::LlInKind::Data;
        break;
    case SIM_LL_ACKED:
        in.kind = host_bt::conn::LlInKind::Acked;
        break;
    case SIM_LL_DISCONNECTED:
        in.kind = host_bt::conn::LlInKind::Disconnected;
        break;
    default:
        return false;
    }
    in.conn = msg.conn;
    in.role = msg.role;
    std::memcpy(in.peer_addr, msg.peer_addr, SIM_ADV_ADDR_LEN);
    in.peer_random = msg.peer_random != 0;
    in.interval = msg.interval;
    in.latency = msg.latency;
    in.timeout = msg.timeout;
    in.llid = msg.llid;
    /* The length is the sender's word: never past the message's payload. */
    in.payload.assign(msg.payload, msg.payload + std::min<uint8_t>(msg.len, SIM_LL_PAYLOAD_MAX));
    in.count = msg.count;
    in.reason = msg.reason;
    return true;
}

void receive(uint64_t at_ns, const sim_ll_msg_t *msg)
{
    if (msg == nullptr)
        return;
    host_bt::conn::LlIn in;
    if (!to_event(*msg, in))
        return;
    host_rtos::schedule_at(at_ns, [in]() { host_bt::conn::ll_event(in); });
}

} // namespace sim_node_ll
