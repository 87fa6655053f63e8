#include "doubles.h"

#include <cstddef>
#include <cstring>
#include <map>

#include "gap_scheduler.h"
#include "mesh_bearer.h"
#include "mesh_proxy_ctx.h"
#include "provision_service.h"

namespace doubles {

std::vector<Packet> sent;
std::function<void(const Bytes &)> on_pb_adv;
uint8_t gatt_link = MESH_PROXY_LINK_INVALID;

namespace {

std::map<size_t, std::deque<Bytes>> &scripts()
{
    static std::map<size_t, std::deque<Bytes>> s;
    return s;
}

}  // namespace

void script_rand(const Bytes &bytes)
{
    scripts()[bytes.size()].push_back(bytes);
}

size_t scripted_left()
{
    size_t n = 0;
    for (const auto &s : scripts())
        n += s.second.size();
    return n;
}

void reset()
{
    sent.clear();
    on_pb_adv = nullptr;
    gatt_link = MESH_PROXY_LINK_INVALID;
    prov_proxy_ctx_id = 0; /* allocated */
    scripts().clear();
}

std::vector<Bytes> pb_adv_packets()
{
    std::vector<Bytes> out;
    for (const auto &p : sent)
        if (p.type == BEARER_PKT_TYPE_MESH_PB_ADV)
            out.push_back(p.pdu);
    return out;
}

}  // namespace doubles

extern "C" {

/* The provisioning service's proxy context (its variable is the service's own; reset()
 * makes it context 0) is attached to the test's link. */
uint8_t proxy_ctx_get_link(uint8_t ctx_id)
{
    return ctx_id == prov_proxy_ctx_id ? doubles::gatt_link : MESH_PROXY_LINK_INVALID;
}

bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len)
{
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(pdata - offsetof(gap_sched_task_t, adv_data));
    doubles::sent.push_back(
        doubles::Packet{host_rtos::now(), static_cast<uint8_t>(type),
                        doubles::Bytes(pdata + BEARER_ADV_HEADER_SIZE,
                                       pdata + BEARER_ADV_HEADER_SIZE + len),
                        task->idle_time});
    pdata[0] = static_cast<uint8_t>(len + 1);
    pdata[1] = type == BEARER_PKT_TYPE_MESH_PB_ADV ? GAP_ADTYPE_MESH_PB_ADV : GAP_ADTYPE_MESH_BEACON;
    task->adv_len = static_cast<uint8_t>(len + BEARER_ADV_HEADER_SIZE);
    gap_sched_try(task);
    if (type == BEARER_PKT_TYPE_MESH_PB_ADV && doubles::on_pb_adv) {
        const doubles::Bytes pdu = doubles::sent.back().pdu;
        doubles::on_pb_adv(pdu);
    }
    return true;
}

void __real_plt_rand(void *pbuf, uint32_t len);

void __wrap_plt_rand(void *pbuf, uint32_t len)
{
    auto &queue = doubles::scripts()[len];
    if (!queue.empty()) {
        std::memcpy(pbuf, queue.front().data(), len);
        queue.pop_front();
        return;
    }
    __real_plt_rand(pbuf, len);
}

}  // extern "C"
