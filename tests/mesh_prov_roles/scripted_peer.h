// Scripted peers of the provisioning roles under test: a provisioner for the device role,
// a device for the provisioner role. Each runs the provisioning protocol of the Mesh
// Profile from its side with its own procedure state, computing keys, confirmations and
// the Provisioning Data with the provisioning core's functions on its own scratch (swapped
// into prov_ctx for the duration of each call, so the role's procedure is not touched),
// or playing the published sample's values. A script fixes the method, the keys, the
// randoms and the data, and can alter or drop any PDU the peer sends and make the peer
// fall silent.
//
// The peer talks over a Link: PB-ADV (its own bearer endpoint, written from the Mesh
// Profile: link establishment, segmentation with the FCS, reassembly, acknowledgments,
// repetition until acknowledged; the role's packets come from the bearer_send double)
// or PB-GATT (the provisioning service double of role_env.h). A silent link neither
// sends nor answers anything.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "host_rtos.h"
#include "mesh_provision.h"

namespace scripted {

using Bytes = std::vector<uint8_t>;

// The peer's procedure cryptography.
class Crypto {
public:
    // A key pair from the peer's own random source.
    bool generate_key_pair(uint64_t seed);
    void set_key_pair(const Bytes &private_key, const Bytes &public_key);
    Bytes public_key() const;
    Bytes private_key() const;
    void put_inputs(size_t offset, const uint8_t *p, size_t n);
    Bytes conf_inputs() const;
    // Checks the peer's key and derives ECDHSecret, ConfirmationSalt and ConfirmationKey
    // from the complete ConfirmationInputs.
    bool derive(const Bytes &peer_public_key);
    void set_auth_value(const Bytes &auth16);
    Bytes confirmation(const Bytes &random);
    void set_peer_confirmation(const Bytes &confirmation);
    bool check_peer(const Bytes &peer_random);
    void session(const Bytes &random_provisioner, const Bytes &random_device);
    // 33 octets of Provisioning Data (25 + MIC) encrypted, or decrypted and checked, in
    // place; the device key comes out.
    bool data(Bytes &data33, bool encrypt, Bytes &dev_key);
    Bytes ecdh_secret() const;

private:
    template <class F> auto with(F f) -> decltype(f());
    prov_ctx_tmp_t tmp_{};
};

// One end of a provisioning bearer.
class Link {
public:
    virtual ~Link() { *alive_ = false; }
    virtual void start() = 0;
    // Queues one Provisioning PDU; each goes when the previous one was acknowledged.
    virtual void send(const Bytes &pdu) = 0;
    virtual void close(uint8_t reason) = 0;
    virtual bool is_open() const = 0;

    std::function<void()> on_open;
    std::function<void(const Bytes &)> on_pdu;
    std::function<void(uint8_t reason)> on_closed;
    // Asked for every complete PDU of the role before it is acknowledged or handed on;
    // false: the end falls silent instead (the PDU is neither acknowledged nor seen).
    std::function<bool(const Bytes &)> accept;
    bool silent = false;

protected:
    // Cleared when the link goes away: events scheduled for it then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// PB-ADV endpoint (provisioner side: opens the link; device side: accepts it).
class AdvLink : public Link {
public:
    AdvLink(bool provisioner, const Bytes &device_uuid, uint32_t link_id = 0x5A5A0001);
    ~AdvLink() override;
    void start() override;
    void send(const Bytes &pdu) override;
    void close(uint8_t reason) override;
    bool is_open() const override { return open_; }
    // Sends a raw PB-ADV packet to the role's bearer (another provisioner's Link Open...).
    void inject(const Bytes &packet);
    uint32_t link_id() const { return link_id_; }
    // Packets of the role that reached this end.
    const std::vector<Bytes> &heard() const { return heard_; }
    uint8_t close_reason_heard() const { return close_reason_heard_; }
    bool closed_by_role() const { return closed_by_role_; }
    size_t retransmissions() const { return retransmissions_; }
    // While set, the role's transactions are delivered but never acknowledged.
    bool withhold_acks = false;

private:
    void on_packet(const Bytes &pkt);
    void deliver(const Bytes &pkt);
    void tick();
    void transmit();
    void next();

    bool provisioner_;
    Bytes uuid_;
    uint32_t link_id_;
    bool started_ = false;
    bool open_ = false;
    bool closed_ = false;  // by either end: no new link from this endpoint
    uint8_t tx_trans_;
    bool outstanding_ = false;
    std::deque<Bytes> queue_;
    bool rx_first_ = true;
    uint8_t rx_expected_ = 0;
    std::map<uint8_t, Bytes> rx_segments_;
    int rx_seg_n_ = -1;
    uint16_t rx_total_ = 0;
    uint8_t rx_fcs_ = 0;
    host_rtos::EventId tick_event_ = 0;
    bool ticking_ = false;
    std::vector<Bytes> heard_;
    uint8_t close_reason_heard_ = 0xFF;
    bool closed_by_role_ = false;
    size_t retransmissions_ = 0;
};

// PB-GATT client or server end over the provisioning service double.
class GattLink : public Link {
public:
    GattLink();
    ~GattLink() override;
    void start() override;
    void send(const Bytes &pdu) override;
    // The connection goes away (as when the peer disappears).
    void close(uint8_t reason) override;
    bool is_open() const override;
};

// Called before the peer sends its n-th PDU (from 0); may change the PDU, false drops it.
using Tamper = std::function<bool(int index, Bytes &pdu)>;

struct ProvisionerScript {
    uint8_t attention = 0;
    prov_start_t start{};
    Bytes auth_value;             // 16 octets as placed; empty: zero
    Bytes private_key, public_key; // empty: a generated pair
    Bytes random;                 // empty: drawn
    Bytes device_oob_key;         // the device's key when start.public_key is OOB
    Bytes net_key = Bytes(16, 0x11);
    uint16_t key_index = 0;
    uint8_t flags = 0;
    uint32_t iv_index = 0;
    uint16_t address = 0x0100;
    bool close_on_complete = true;
    bool close_on_failed = true;
    int silent_at_received = -1;  // falls silent when the role's n-th PDU (from 1) comes
    Tamper tamper;
    uint64_t seed = 7;
};

class Provisioner {
public:
    Provisioner(Link &link, ProvisionerScript script);
    void start();
    // Sends a PDU outside the script.
    void send(Bytes pdu);

    bool complete = false;
    std::optional<uint8_t> failed_code;   // from the device's Failed PDU
    bool confirmation_mismatch = false;   // the device's confirmation did not check
    std::optional<prov_capabilities_t> capabilities;
    Bytes dev_key;
    std::vector<Bytes> received, sent;
    Crypto crypto;

private:
    void on_pdu(const Bytes &pdu);
    void send_confirmation();

    Link &link_;
    ProvisionerScript s_;
    Bytes random_;
    int sent_count_ = 0;
    int heard_ = 0;
};

struct DeviceScript {
    prov_capabilities_t capabilities{1, PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE, 0, 0, 0, 0, 0, 0};
    Bytes private_key, public_key;
    Bytes random;
    Bytes auth_value;  // 16 octets as placed
    bool input_complete_auto = true;  // Input Complete once the user has typed
    uint64_t typing_ms = 300;         // the user types this long after the own key
    int silent_at_received = -1;      // falls silent when the role's n-th PDU (from 1) comes
    Tamper tamper;
    uint64_t seed = 9;
};

class Device {
public:
    Device(Link &link, DeviceScript script);
    void start();
    void send(Bytes pdu);
    // The user's input is done (Input OOB): Input Complete.
    void input_complete();

    bool complete = false;               // Complete sent
    std::optional<uint8_t> failed_sent;  // Failed PDU sent with this code
    std::optional<prov_start_t> start_received;
    std::optional<prov_data_t> data;     // decrypted, host order
    Bytes dev_key;
    std::vector<Bytes> received, sent;
    Crypto crypto;

private:
    void on_pdu(const Bytes &pdu);
    void fail(uint8_t code);

    Link &link_;
    DeviceScript s_;
    Bytes random_;
    prov_start_t start_{};
    int sent_count_ = 0;
    int heard_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~Device() { *alive_ = false; }
};

// The 16-octet AuthValue of a value of `len` octets by the placement rule.
Bytes place_auth(prov_auth_value_type_t type, const Bytes &value);

}  // namespace scripted
