/*
 * Shared internals of the simulated host stack (not for device code or tests).
 */
#ifndef HOST_BT_INTERNAL_H
#define HOST_BT_INTERNAL_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "bluetooth/gap/btif.h"
#include "host_bt.h"
#include "host_bt_radio.h"
#include "host_rtos.h"

namespace host_bt {

/* Delivers an upward message built from command and payload: hook first, then the
 * stack's own handling when the hook did not consume it. */
void deliver_now(uint16_t command, const void *payload, size_t payload_len);

/* Queues a spontaneous controller event, delivered in order with the answers. */
void post_event(uint16_t command, std::vector<uint8_t> payload);

/* Controller and stack parts reset by host_bt::reset(). */
void controller_reset();
void stack_reset();
void ext_reset();
void conn_reset();
void bond_reset();
void gatt_reset();

constexpr uint16_t ATT_CID = 0x0004;

/* ATT on L2CAP channel 0x0004: a PDU down to the link (false without the link), a PDU
 * received on a link, and the link gone. */
bool conn_att_send(uint16_t link_id, const std::vector<uint8_t> &pdu);
void gatt_on_att(uint16_t link_id, const std::vector<uint8_t> &pdu);
void gatt_link_down(uint16_t link_id);

/* Request bookkeeping for requests answered by something other than the controller's
 * FIFO (the peer of a link): the refusal and failure rules of refuse_next / fail_next,
 * and the record of requests(). */
bool take_refusal_for(uint16_t rsp_type);
uint16_t take_failure_for(uint16_t rsp_type);
void record_request(Request req);

/* Radio of the legacy part, used by the extended part: the receiver switch as the
 * medium sees it, and one legacy advertising event put on air now. */
void radio_receiver(bool on, uint16_t interval, uint16_t window);
void radio_transmit_legacy(radio::AdvEvent ev);
/* A legacy PDU heard while extended scanning is on: reported as an extended report
 * (true), else left to the legacy receiver (false). */
bool ext_receive_legacy(const radio::RxReport &report);

/* The link layer's disconnection of a link (local request answered): the channels on
 * it go down and the peer hears of it. */
void conn_local_disconnect(uint16_t link_id, uint8_t reason);

/* A software reset of the controller: every advertising set stops. */
void ext_stop_advertising();

/* Deterministic random numbers of the controller (advertising delay, secondary
 * channels, DIDs, access addresses). */
uint32_t controller_random();

/* Work on the virtual clock that a reset cancels. */
class Later {
public:
    void after(uint64_t delay_ns, std::function<void()> fn)
    {
        at(host_rtos::now() + delay_ns, std::move(fn));
    }
    void at(uint64_t t, std::function<void()> fn)
    {
        const uint64_t token = next_++;
        pending_[token] = host_rtos::schedule_at(t, [this, token, fn]() {
            pending_.erase(token);
            fn();
        });
    }
    void cancel_all()
    {
        for (auto &p : pending_)
            host_rtos::cancel(p.second);
        pending_.clear();
    }

private:
    std::map<uint64_t, host_rtos::EventId> pending_;
    uint64_t next_ = 1;
};

/* Causes the stack reports for errors of the controller (HCI status) and of L2CAP. */
constexpr uint16_t HCI_ERR = 0x0100;
constexpr uint16_t L2C_ERR = 0x0200;
constexpr uint8_t HCI_ERR_UNKNOWN_CONN_ID = 0x02;
constexpr uint8_t HCI_ERR_MEMORY_CAPACITY_EXCEEDED = 0x07;
constexpr uint8_t HCI_ERR_COMMAND_DISALLOWED = 0x0C;
constexpr uint8_t HCI_ERR_INVALID_PARAMETERS = 0x12;
constexpr uint8_t HCI_ERR_REMOTE_USER_TERMINATED = 0x13;
constexpr uint8_t HCI_ERR_LOCAL_HOST_TERMINATED = 0x16;
constexpr uint8_t HCI_ERR_ADVERTISING_TIMEOUT = 0x3C;
constexpr uint8_t HCI_ERR_UNKNOWN_ADV_ID = 0x42;
constexpr uint8_t HCI_ERR_LIMIT_REACHED = 0x43;

/* Payload bytes of a record. */
template <typename T>
std::vector<uint8_t> bytes_of(const T &record)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

}  // namespace host_bt

#endif /* HOST_BT_INTERNAL_H */
