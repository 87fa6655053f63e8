#include "scripted_peer.h"

#include <cstring>
#include <memory>

#include "doubles.h"
#include "mesh_security.h"
#include "platform_misc.h"
#include "pbadv_packets.h"
#include "provision_adv.h"
#include "role_env.h"

namespace scripted {

namespace {

/* Both ends take this long to hear a packet or PDU. */
constexpr uint64_t kAirMs = 2;
/* The peer repeats an unacknowledged transaction this often. */
constexpr uint64_t kRetransmitMs = 300;

Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

}  // namespace

Bytes place_auth(prov_auth_value_type_t type, const Bytes &value)
{
    Bytes out(PROV_AUTH_VALUE_SIZE, 0);
    if (value.size() > out.size())
        return out;
    if (type == PROV_AUTH_VALUE_TYPE_NUMERIC)
        std::copy(value.begin(), value.end(), out.end() - static_cast<long>(value.size()));
    else
        std::copy(value.begin(), value.end(), out.begin());
    return out;
}

/* ---- Crypto ---- */

template <class F> auto Crypto::with(F f) -> decltype(f())
{
    prov_ctx_tmp_t *saved = prov_ctx.pctx_tmp;
    prov_ctx.pctx_tmp = &tmp_;
    struct Restore {
        prov_ctx_tmp_t *p;
        ~Restore() { prov_ctx.pctx_tmp = p; }
    } restore{saved};
    return f();
}

bool Crypto::generate_key_pair(uint64_t seed)
{
    /* The peer's own random source: the role's scripted octets stay the role's. */
    std::mt19937_64 rng(seed);
    for (int attempt = 0; attempt < 8; ++attempt) {
        Bytes random = random_bytes(rng, PROV_PRIVATE_KEY_SIZE);
        if (mesh_ecc_key(tmp_.public_key, tmp_.private_key, random.data())) {
            plt_swap1(tmp_.public_key, 32);
            plt_swap1(tmp_.public_key + 32, 32);
            plt_swap1(tmp_.private_key, 32);
            return true;
        }
    }
    return false;
}

void Crypto::set_key_pair(const Bytes &private_key, const Bytes &public_key)
{
    std::memcpy(tmp_.private_key, private_key.data(), PROV_PRIVATE_KEY_SIZE);
    std::memcpy(tmp_.public_key, public_key.data(), PROV_PUBLIC_KEY_SIZE);
}

Bytes Crypto::public_key() const
{
    return Bytes(tmp_.public_key, tmp_.public_key + PROV_PUBLIC_KEY_SIZE);
}

Bytes Crypto::private_key() const
{
    return Bytes(tmp_.private_key, tmp_.private_key + PROV_PRIVATE_KEY_SIZE);
}

void Crypto::put_inputs(size_t offset, const uint8_t *p, size_t n)
{
    if (offset + n <= CONFIRMATION_INPUTS_LENGTH)
        std::memcpy(tmp_.conf_inputs + offset, p, n);
}

Bytes Crypto::conf_inputs() const
{
    return Bytes(tmp_.conf_inputs, tmp_.conf_inputs + CONFIRMATION_INPUTS_LENGTH);
}

bool Crypto::derive(const Bytes &peer_public_key)
{
    if (peer_public_key.size() != PROV_PUBLIC_KEY_SIZE)
        return false;
    return with([&] {
        uint8_t key[PROV_PUBLIC_KEY_SIZE];
        std::memcpy(key, peer_public_key.data(), sizeof(key));
        if (!prov_ecc_key_validate(key))
            return false;
        if (!prov_ecdh_secret_gen(key, tmp_.private_key, tmp_.ecdh_secrect))
            return false;
        prov_conf_keys_gen();
        return true;
    });
}

void Crypto::set_auth_value(const Bytes &auth16)
{
    std::memset(tmp_.auth_value, 0, sizeof(tmp_.auth_value));
    if (auth16.size() == PROV_AUTH_VALUE_SIZE)
        std::memcpy(tmp_.auth_value, auth16.data(), PROV_AUTH_VALUE_SIZE);
}

Bytes Crypto::confirmation(const Bytes &random)
{
    return with([&] {
        Bytes out(PROV_CONFIRMATION_SIZE);
        prov_confirmation_gen(out.data(), random.data(), tmp_.auth_value);
        return out;
    });
}

void Crypto::set_peer_confirmation(const Bytes &confirmation)
{
    std::memcpy(tmp_.conf, confirmation.data(), PROV_CONFIRMATION_SIZE);
}

bool Crypto::check_peer(const Bytes &peer_random)
{
    return with([&] { return prov_confirmation_check(peer_random.data()); });
}

void Crypto::session(const Bytes &random_provisioner, const Bytes &random_device)
{
    with([&] {
        prov_data_keys_gen(random_provisioner.data(), random_device.data());
        return true;
    });
}

bool Crypto::data(Bytes &data33, bool encrypt, Bytes &dev_key)
{
    if (data33.size() != PROV_DATA_PARAM_SIZE)
        return false;
    dev_key.assign(PROV_KEY_SIZE, 0);
    return with([&] { return prov_data_crypto(dev_key.data(), data33.data(), encrypt); });
}

Bytes Crypto::ecdh_secret() const
{
    return Bytes(tmp_.ecdh_secrect, tmp_.ecdh_secrect + PROV_ECDH_SECRET_SIZE);
}

/* ---- AdvLink ---- */

AdvLink::AdvLink(bool provisioner, const Bytes &device_uuid, uint32_t link_id)
    : provisioner_(provisioner), uuid_(device_uuid), link_id_(link_id),
      tx_trans_(provisioner ? 0x00 : 0x80)
{
    doubles::on_pb_adv = [this](const Bytes &pkt) {
        std::shared_ptr<bool> alive = alive_;
        host_rtos::schedule_after(host_rtos::ms(kAirMs), [this, alive, pkt] {
            if (*alive)
                on_packet(pkt);
        });
    };
}

AdvLink::~AdvLink()
{
    doubles::on_pb_adv = nullptr;
    if (ticking_)
        host_rtos::cancel(tick_event_);
}

void AdvLink::start()
{
    started_ = true;
    if (provisioner_ && !ticking_) {
        ticking_ = true;
        tick();
    }
}

void AdvLink::tick()
{
    if (!silent) {
        if (provisioner_ && !open_ && started_ && !closed_)
            deliver(pbadv::link_open(link_id_, uuid_));
        else if (open_ && outstanding_) {
            ++retransmissions_;
            transmit();
        }
    }
    std::shared_ptr<bool> alive = alive_;
    tick_event_ = host_rtos::schedule_after(host_rtos::ms(open_ ? kRetransmitMs : 200), [this, alive] {
        if (*alive)
            tick();
    });
}

void AdvLink::deliver(const Bytes &pkt)
{
    if (silent)
        return;
    host_rtos::schedule_after(host_rtos::ms(kAirMs), [pkt] {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[pkt.size()]);
        std::memcpy(copy.get(), pkt.data(), pkt.size());
        pb_adv_receive(copy.get(), static_cast<uint8_t>(pkt.size()));
    });
}

void AdvLink::inject(const Bytes &packet)
{
    host_rtos::schedule_after(host_rtos::ms(kAirMs), [packet] {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size()]);
        std::memcpy(copy.get(), packet.data(), packet.size());
        pb_adv_receive(copy.get(), static_cast<uint8_t>(packet.size()));
    });
}

void AdvLink::transmit()
{
    for (const auto &seg : pbadv::segments(link_id_, tx_trans_, queue_.front()))
        deliver(seg);
}

void AdvLink::next()
{
    if (outstanding_ || queue_.empty() || !open_)
        return;
    outstanding_ = true;
    transmit();
}

void AdvLink::send(const Bytes &pdu)
{
    queue_.push_back(pdu);
    next();
}

void AdvLink::close(uint8_t reason)
{
    if (!open_)
        return;
    for (int i = 0; i < 3; ++i)
        deliver(pbadv::link_close(link_id_, reason));
    open_ = false;
    closed_ = true;
    outstanding_ = false;
    queue_.clear();
}

void AdvLink::on_packet(const Bytes &pkt)
{
    if (silent)
        return;
    pbadv::Parsed f = pbadv::parse(pkt);
    if (!f.ok)
        return;
    heard_.push_back(pkt);
    if (f.gpcf == 3) {
        if (f.info == 0 && !provisioner_ && f.payload == uuid_) {
            /* Link Open for this device. */
            if (!open_ && !closed_) {
                open_ = true;
                link_id_ = f.link_id;
                rx_first_ = true;
                deliver(pbadv::link_ack(link_id_));
                if (!ticking_) {
                    ticking_ = true;
                    tick();
                }
                if (on_open)
                    on_open();
                next();
            } else if (f.link_id == link_id_) {
                deliver(pbadv::link_ack(link_id_));
            }
        } else if (f.info == 1 && provisioner_ && !open_ && !closed_ && f.link_id == link_id_) {
            open_ = true;
            if (on_open)
                on_open();
            next();
        } else if (f.info == 2 && f.link_id == link_id_ && open_) {
            open_ = false;
            closed_ = true;
            outstanding_ = false;
            queue_.clear();
            closed_by_role_ = true;
            close_reason_heard_ = f.payload.empty() ? 0xFF : f.payload[0];
            if (on_closed)
                on_closed(close_reason_heard_);
        }
        return;
    }
    if (!open_ || f.link_id != link_id_)
        return;
    if (f.gpcf == 1) {
        if (outstanding_ && f.trans == tx_trans_) {
            outstanding_ = false;
            ++tx_trans_;
            queue_.pop_front();
            next();
        }
        return;
    }
    if (rx_first_) {
        rx_expected_ = f.trans;
        rx_first_ = false;
    }
    if (f.trans == static_cast<uint8_t>(rx_expected_ - 1)) {
        if (!withhold_acks)
            deliver(pbadv::trans_ack(link_id_, f.trans));
        return;
    }
    if (f.trans != rx_expected_)
        return;
    if (outstanding_) {
        /* The role's next transaction acknowledges ours. */
        outstanding_ = false;
        ++tx_trans_;
        queue_.pop_front();
    }
    if (f.gpcf == 0) {
        if (f.payload.size() < 3)
            return;
        rx_seg_n_ = f.info;
        rx_total_ = static_cast<uint16_t>((f.payload[0] << 8) | f.payload[1]);
        rx_fcs_ = f.payload[2];
        rx_segments_[0] = Bytes(f.payload.begin() + 3, f.payload.end());
    } else {
        rx_segments_[f.info] = f.payload;
    }
    if (rx_seg_n_ < 0 || rx_segments_.size() != static_cast<size_t>(rx_seg_n_ + 1)) {
        next();
        return;
    }
    Bytes message;
    for (const auto &seg : rx_segments_)
        message.insert(message.end(), seg.second.begin(), seg.second.end());
    rx_segments_.clear();
    rx_seg_n_ = -1;
    if (message.size() != rx_total_ || pbadv::fcs(message) != rx_fcs_)
        return;
    if (accept && !accept(message)) {
        silent = true;
        return;
    }
    if (!withhold_acks)
        deliver(pbadv::trans_ack(link_id_, rx_expected_));
    ++rx_expected_;
    if (on_pdu)
        on_pdu(message);
    next();
}

/* ---- GattLink ---- */

GattLink::GattLink()
{
    role_env::on_gatt_pdu = [this](const Bytes &pdu) {
        std::shared_ptr<bool> alive = alive_;
        host_rtos::schedule_after(host_rtos::ms(kAirMs), [this, alive, pdu] {
            if (!*alive || silent || !role_env::gatt_connected())
                return;
            if (accept && !accept(pdu)) {
                silent = true;
                return;
            }
            if (on_pdu)
                on_pdu(pdu);
        });
    };
    role_env::on_gatt_disconnect = [this] {
        if (on_closed)
            on_closed(0xFF);
    };
}

GattLink::~GattLink()
{
    role_env::on_gatt_pdu = nullptr;
    role_env::on_gatt_disconnect = nullptr;
}

void GattLink::start()
{
    role_env::gatt_connect();
    std::shared_ptr<bool> alive = alive_;
    host_rtos::schedule_after(host_rtos::ms(kAirMs), [this, alive] {
        if (*alive && on_open)
            on_open();
    });
}

void GattLink::send(const Bytes &pdu)
{
    if (silent)
        return;
    host_rtos::schedule_after(host_rtos::ms(kAirMs), [pdu] { role_env::gatt_deliver(pdu); });
}

void GattLink::close(uint8_t reason)
{
    (void)reason;
    role_env::gatt_lost();
}

bool GattLink::is_open() const
{
    return role_env::gatt_connected();
}

/* ---- Provisioner ---- */

Provisioner::Provisioner(Link &link, ProvisionerScript script) : link_(link), s_(std::move(script))
{
    if (s_.private_key.empty())
        crypto.generate_key_pair(s_.seed);
    else
        crypto.set_key_pair(s_.private_key, s_.public_key);
    std::mt19937_64 rng(s_.seed + 1);
    random_ = s_.random.empty() ? random_bytes(rng, PROV_RANDOM_SIZE) : s_.random;
    crypto.set_auth_value(s_.auth_value);
    link_.on_pdu = [this](const Bytes &pdu) { on_pdu(pdu); };
    link_.accept = [this](const Bytes &) {
        return s_.silent_at_received < 0 || ++heard_ < s_.silent_at_received;
    };
    link_.on_open = [this] {
        send(Bytes{PROV_INVITE, s_.attention});
        crypto.put_inputs(PROV_CONF_INPUTS_INVITE_OFFSET, &s_.attention, 1);
    };
}

void Provisioner::start()
{
    link_.start();
}

void Provisioner::send(Bytes pdu)
{
    if (link_.silent)
        return;
    const int index = sent_count_++;
    if (s_.tamper && !s_.tamper(index, pdu))
        return;
    sent.push_back(pdu);
    link_.send(pdu);
}

void Provisioner::send_confirmation()
{
    Bytes pdu{PROV_CONFIRMATION};
    Bytes c = crypto.confirmation(random_);
    pdu.insert(pdu.end(), c.begin(), c.end());
    send(pdu);
}

void Provisioner::on_pdu(const Bytes &pdu)
{
    received.push_back(pdu);
    if (pdu.empty())
        return;
    const uint8_t type = pdu[0] & PROV_PDU_TYPE_MASK;
    const uint8_t method = s_.start.auth_method;
    switch (type) {
    case PROV_CAPABILITIES: {
        if (pdu.size() != 1 + PROV_CAPABILITIES_PARAM_SIZE)
            return;
        prov_capabilities_t cap;
        prov_capabilities_parse(&cap, pdu.data() + 1);
        capabilities = cap;
        crypto.put_inputs(PROV_CONF_INPUTS_CAPABILITIES_OFFSET, pdu.data() + 1,
                          PROV_CAPABILITIES_PARAM_SIZE);
        Bytes start{PROV_START};
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&s_.start);
        start.insert(start.end(), p, p + PROV_START_PARAM_SIZE);
        send(start);
        crypto.put_inputs(PROV_CONF_INPUTS_START_OFFSET, p, PROV_START_PARAM_SIZE);
        Bytes pk{PROV_PUBLIC_KEY};
        Bytes own = crypto.public_key();
        pk.insert(pk.end(), own.begin(), own.end());
        send(pk);
        crypto.put_inputs(PROV_CONF_INPUTS_PROV_KEY_OFFSET, own.data(), own.size());
        if (s_.start.public_key == PROV_START_OOB_PUBLIC_KEY) {
            crypto.put_inputs(PROV_CONF_INPUTS_DEV_KEY_OFFSET, s_.device_oob_key.data(),
                              s_.device_oob_key.size());
            crypto.derive(s_.device_oob_key);
            if (method != PROV_AUTH_METHOD_INPUT_OOB)
                send_confirmation();
        }
        break;
    }
    case PROV_PUBLIC_KEY: {
        Bytes key(pdu.begin() + 1, pdu.end());
        crypto.put_inputs(PROV_CONF_INPUTS_DEV_KEY_OFFSET, key.data(), key.size());
        if (!crypto.derive(key))
            return;
        if (method != PROV_AUTH_METHOD_INPUT_OOB)
            send_confirmation();
        break;
    }
    case PROV_INPUT_COMPLETE:
        send_confirmation();
        break;
    case PROV_CONFIRMATION:
        crypto.set_peer_confirmation(Bytes(pdu.begin() + 1, pdu.end()));
        {
            Bytes r{PROV_RANDOM};
            r.insert(r.end(), random_.begin(), random_.end());
            send(r);
        }
        break;
    case PROV_RANDOM: {
        Bytes device_random(pdu.begin() + 1, pdu.end());
        crypto.session(random_, device_random);
        if (!crypto.check_peer(device_random)) {
            confirmation_mismatch = true;
            link_.close(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
            return;
        }
        prov_data_t d;
        std::memcpy(d.net_key, s_.net_key.data(), sizeof(d.net_key));
        d.net_key_index = s_.key_index;
        d.flags = s_.flags;
        d.iv_index = s_.iv_index;
        d.unicast_address = s_.address;
        prov_data_to_wire(&d);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&d);
        Bytes data(p, p + PROV_DATA_PARAM_SIZE);
        crypto.data(data, true, dev_key);
        Bytes out{PROV_DATA};
        out.insert(out.end(), data.begin(), data.end());
        send(out);
        break;
    }
    case PROV_COMPLETE:
        complete = true;
        if (s_.close_on_complete)
            link_.close(PB_ADV_LINK_CLOSE_SUCCESS);
        break;
    case PROV_FAILED:
        if (!failed_code)
            failed_code = pdu.size() > 1 ? pdu[1] : 0xFF;
        if (s_.close_on_failed)
            link_.close(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
        break;
    default:
        break;
    }
}

/* ---- Device ---- */

Device::Device(Link &link, DeviceScript script) : link_(link), s_(std::move(script))
{
    if (s_.private_key.empty())
        crypto.generate_key_pair(s_.seed);
    else
        crypto.set_key_pair(s_.private_key, s_.public_key);
    std::mt19937_64 rng(s_.seed + 1);
    random_ = s_.random.empty() ? random_bytes(rng, PROV_RANDOM_SIZE) : s_.random;
    crypto.set_auth_value(s_.auth_value);
    link_.on_pdu = [this](const Bytes &pdu) { on_pdu(pdu); };
    link_.accept = [this](const Bytes &) {
        return s_.silent_at_received < 0 || ++heard_ < s_.silent_at_received;
    };
}

void Device::start()
{
    link_.start();
}

void Device::send(Bytes pdu)
{
    if (link_.silent)
        return;
    const int index = sent_count_++;
    if (s_.tamper && !s_.tamper(index, pdu))
        return;
    sent.push_back(pdu);
    link_.send(pdu);
}

void Device::input_complete()
{
    send(Bytes{PROV_INPUT_COMPLETE});
}

void Device::fail(uint8_t code)
{
    failed_sent = code;
    send(Bytes{PROV_FAILED, code});
}

void Device::on_pdu(const Bytes &pdu)
{
    received.push_back(pdu);
    if (pdu.empty())
        return;
    const uint8_t type = pdu[0] & PROV_PDU_TYPE_MASK;
    switch (type) {
    case PROV_INVITE: {
        if (pdu.size() != 2)
            return;
        crypto.put_inputs(PROV_CONF_INPUTS_INVITE_OFFSET, pdu.data() + 1, 1);
        Bytes caps(1 + PROV_CAPABILITIES_PARAM_SIZE);
        caps[0] = PROV_CAPABILITIES;
        prov_capabilities_build(caps.data() + 1, &s_.capabilities);
        send(caps);
        crypto.put_inputs(PROV_CONF_INPUTS_CAPABILITIES_OFFSET, caps.data() + 1,
                          PROV_CAPABILITIES_PARAM_SIZE);
        break;
    }
    case PROV_START:
        if (pdu.size() != 1 + PROV_START_PARAM_SIZE)
            return;
        std::memcpy(&start_, pdu.data() + 1, PROV_START_PARAM_SIZE);
        start_received = start_;
        crypto.put_inputs(PROV_CONF_INPUTS_START_OFFSET, pdu.data() + 1, PROV_START_PARAM_SIZE);
        break;
    case PROV_PUBLIC_KEY: {
        Bytes key(pdu.begin() + 1, pdu.end());
        crypto.put_inputs(PROV_CONF_INPUTS_PROV_KEY_OFFSET, key.data(), key.size());
        Bytes own = crypto.public_key();
        if (start_.public_key == PROV_START_NO_OOB_PUBLIC_KEY) {
            Bytes out{PROV_PUBLIC_KEY};
            out.insert(out.end(), own.begin(), own.end());
            send(out);
        }
        crypto.put_inputs(PROV_CONF_INPUTS_DEV_KEY_OFFSET, own.data(), own.size());
        if (!crypto.derive(key)) {
            fail(PROV_FAILED_INVALID_FORMAT);
            return;
        }
        if (start_.auth_method == PROV_AUTH_METHOD_INPUT_OOB && s_.input_complete_auto) {
            std::shared_ptr<bool> alive = alive_;
            host_rtos::schedule_after(host_rtos::ms(s_.typing_ms), [this, alive] {
                if (*alive)
                    input_complete();
            });
        }
        break;
    }
    case PROV_CONFIRMATION: {
        crypto.set_peer_confirmation(Bytes(pdu.begin() + 1, pdu.end()));
        Bytes out{PROV_CONFIRMATION};
        Bytes c = crypto.confirmation(random_);
        out.insert(out.end(), c.begin(), c.end());
        send(out);
        break;
    }
    case PROV_RANDOM: {
        Bytes prov_random(pdu.begin() + 1, pdu.end());
        if (!crypto.check_peer(prov_random)) {
            fail(PROV_FAILED_CONFIRMATION_FAILED);
            return;
        }
        Bytes out{PROV_RANDOM};
        out.insert(out.end(), random_.begin(), random_.end());
        send(out);
        crypto.session(prov_random, random_);
        break;
    }
    case PROV_DATA: {
        Bytes d(pdu.begin() + 1, pdu.end());
        if (!crypto.data(d, false, dev_key)) {
            fail(PROV_FAILED_DECRYPTION_FAILED);
            return;
        }
        prov_data_t plain;
        std::memcpy(&plain, d.data(), sizeof(plain));
        prov_data_from_wire(&plain);
        data = plain;
        send(Bytes{PROV_COMPLETE});
        complete = true;
        break;
    }
    default:
        break;
    }
}

}  // namespace scripted
