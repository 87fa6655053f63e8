/*
 * Simulated controller: a FIFO of requests and events, answered one at a time after a
 * fixed latency on the virtual clock.
 *
 * The head of the queue is timed by one event on the virtual clock (the controller is
 * hardware: it uses none of the RTOS's timers); when it fires, the head is turned into
 * an upward message and delivered, and the next entry is timed. Requests can be refused (not queued) or failed (answered with a
 * cause) by the control functions of host_bt.h.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "bluetooth/gap/upperstack_config.h"
#include "bt_internal.h"
#include "host_bt.h"
#include "host_rtos.h"
#include "sim_bus.h"

namespace host_bt {
namespace {

constexpr uint32_t DEFAULT_LATENCY_MS = 1;

struct Entry {
    bool is_event;
    Request req;         /* requests */
    Responder responder; /* requests */
    uint16_t cause;      /* requests: the cause the answer reports */
    uint16_t command;    /* events */
    std::vector<uint8_t> payload; /* events */
};

struct Fault {
    unsigned count;
    uint16_t cause;
};

struct Controller {
    std::deque<Entry> queue;
    std::vector<Request> accepted;
    std::map<uint16_t, unsigned> refusals;
    std::map<uint16_t, std::deque<Fault>> failures;
    uint32_t latency_ms = DEFAULT_LATENCY_MS;
    bool armed = false;
    host_rtos::EventId event = 0;
    uint64_t random_state = 0; /* 0: not seeded since the reset */
};

Controller &ctl()
{
    static Controller c;
    return c;
}

/* Takes one unit from a per-type counter, looking at the exact type first. */
bool take_refusal(uint16_t rsp_type)
{
    for (uint16_t key : {rsp_type, ANY_REQUEST}) {
        auto it = ctl().refusals.find(key);
        if (it != ctl().refusals.end() && it->second > 0) {
            if (--it->second == 0)
                ctl().refusals.erase(it);
            return true;
        }
    }
    return false;
}

uint16_t take_failure(uint16_t rsp_type)
{
    for (uint16_t key : {rsp_type, ANY_REQUEST}) {
        auto it = ctl().failures.find(key);
        if (it == ctl().failures.end() || it->second.empty())
            continue;
        Fault &f = it->second.front();
        const uint16_t cause = f.cause;
        if (--f.count == 0)
            it->second.pop_front();
        return cause;
    }
    return 0;
}

void fire();

void arm()
{
    Controller &c = ctl();
    if (c.armed || c.queue.empty())
        return;
    c.armed = true;
    c.event = host_rtos::schedule_after(host_rtos::ms(c.latency_ms), fire);
}

void fire()
{
    Controller &c = ctl();
    c.armed = false;
    if (c.queue.empty())
        return;
    Entry e = std::move(c.queue.front());
    c.queue.pop_front();
    if (e.is_event) {
        deliver_now(e.command, e.payload.data(), e.payload.size());
    } else {
        const std::vector<uint8_t> payload = e.responder(e.req, e.cause);
        deliver_now(e.req.rsp_type, payload.data(), payload.size());
    }
    arm();
}

}  // namespace

bool take_refusal_for(uint16_t rsp_type)
{
    return take_refusal(rsp_type);
}

uint16_t take_failure_for(uint16_t rsp_type)
{
    return take_failure(rsp_type);
}

void record_request(Request req)
{
    ctl().accepted.push_back(std::move(req));
}

uint32_t controller_random()
{
    Controller &c = ctl();
    if (c.random_state == 0) {
        /* Seeded from the device address, so that nodes draw different numbers. */
        uint8_t addr[GAP_BD_ADDR_LEN] = {};
        sim_bus::peek(OTP_STRUCT_BASE + OTP_STRUCT_BD_ADDR_OFFSET, addr, sizeof(addr));
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        for (uint8_t b : addr)
            seed = (seed ^ b) * 0x100000001B3ull;
        c.random_state = seed != 0 ? seed : 1;
    }
    /* xorshift64* */
    uint64_t x = c.random_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    c.random_state = x;
    return static_cast<uint32_t>((x * 0x2545F4914F6CDD1Dull) >> 32);
}

bool submit(Request req, Responder responder)
{
    if (take_refusal(req.rsp_type))
        return false;
    Entry e;
    e.is_event = false;
    e.cause = take_failure(req.rsp_type);
    e.req = req;
    e.responder = std::move(responder);
    e.command = 0;
    ctl().accepted.push_back(std::move(req));
    ctl().queue.push_back(std::move(e));
    arm();
    return true;
}

void post_event(uint16_t command, std::vector<uint8_t> payload)
{
    Entry e;
    e.is_event = true;
    e.cause = 0;
    e.req = Request{0, 0, {}};
    e.command = command;
    e.payload = std::move(payload);
    ctl().queue.push_back(std::move(e));
    arm();
}

const std::vector<Request> &requests()
{
    return ctl().accepted;
}

void clear_requests()
{
    ctl().accepted.clear();
}

void refuse_next(uint16_t rsp_type, unsigned count)
{
    ctl().refusals[rsp_type] += count;
}

void fail_next(uint16_t rsp_type, uint16_t cause, unsigned count)
{
    if (count > 0)
        ctl().failures[rsp_type].push_back(Fault{count, cause});
}

void set_latency_ms(uint32_t ms)
{
    ctl().latency_ms = ms;
}

size_t pending()
{
    return ctl().queue.size();
}

void vendor_event(const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> payload(offsetof(T_BTIF_VENDOR_EVT_INFO, param) + params.size());
    payload[0] = static_cast<uint8_t>(params.size());
    std::copy(params.begin(), params.end(), payload.begin() + offsetof(T_BTIF_VENDOR_EVT_INFO, param));
    post_event(BTIF_MSG_VENDOR_EVT_INFO, std::move(payload));
}

void controller_reset()
{
    Controller &c = ctl();
    if (c.armed)
        host_rtos::cancel(c.event);
    c.armed = false;
    c.queue.clear();
    c.accepted.clear();
    c.refusals.clear();
    c.failures.clear();
    c.latency_ms = DEFAULT_LATENCY_MS;
    c.random_state = 0;
}

}  // namespace host_bt

/* ---- Requests of the stack interface answered by the controller ---- */

namespace {

/* Return parameters of a vendor command's completion: the sub-opcode commands repeat
 * their sub-opcode (the platform feature command also its feature octet); the
 * low-power command and unknown opcodes return none. */
std::vector<uint8_t> vendor_return_params(const host_bt::Request &req)
{
    switch (req.opcode) {
    case 0xFD80:
    case 0xFD81:
        return std::vector<uint8_t>(req.params.begin(),
                                    req.params.begin() + (req.params.empty() ? 0 : 1));
    case 0xFD82:
        return std::vector<uint8_t>(req.params.begin(),
                                    req.params.begin() + std::min<size_t>(2, req.params.size()));
    default:
        return {};
    }
}

}  // namespace

extern "C" bool btif_vendor_cmd_req(uint16_t op, uint8_t len, uint8_t *p_param)
{
    if (len > 0 && p_param == nullptr)
        return false;
    host_bt::Request req{BTIF_MSG_VENDOR_CMD_RSP, op,
                         std::vector<uint8_t>(p_param, p_param + len)};
    return host_bt::submit(std::move(req), [](const host_bt::Request &r, uint16_t cause) {
        const std::vector<uint8_t> ret = vendor_return_params(r);
        std::vector<uint8_t> payload(offsetof(T_BTIF_VENDOR_CMD_RSP, param) + ret.size());
        T_BTIF_VENDOR_CMD_RSP head;
        std::memset(&head, 0, sizeof(head));
        head.command = r.opcode;
        head.cause = cause;
        head.is_cmpl_evt = true;
        head.param_len = static_cast<uint8_t>(ret.size());
        std::memcpy(payload.data(), &head, offsetof(T_BTIF_VENDOR_CMD_RSP, param));
        std::copy(ret.begin(), ret.end(), payload.begin() + offsetof(T_BTIF_VENDOR_CMD_RSP, param));
        return payload;
    });
}
