/*
 * Cost of a mesh message in one whole node (the simulator's node: lattice, the mesh
 * stack and the host platform, in this process), per role:
 *
 *  BM_MessageSent/0|1      the source: access_send of an unsegmented (8-octet) or
 *                          segmented (30-octet, 3 segments, to a group) message;
 *  BM_MessageReceived/0|1  the destination: the network PDUs of such a message handed to
 *                          the network layer, up to the access layer's delivery;
 *  BM_MessageRelayed/0|1   a relay: the same PDUs, for another node, relayed.
 *
 * Counters per message: "aes_blocks", the AES block operations the host crypto layer
 * counted (host_crypto::counters); "min_blocks", what the Bluetooth Mesh Profile's
 * constructions need at the least (AES-CCM per RFC 3610 over the upper-transport PDU
 * once, the network PDU's CCM and its one-block privacy (obfuscation) operation per
 * network PDU and per side); "ratio" of the two; for the relay also "pdu_time", the host
 * time per relayed network PDU (from receipt to the relayed PDU handed to the bearer).
 *
 * Every iteration uses a fresh message (the network cache and the replay list would
 * drop a repeated one); work the clock does later (transmissions, timers) runs with the
 * timing paused.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <vector>

#include "host_bt_radio.h"
#include "host_crypto.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace {

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

constexpr uint16_t kSource = 0x1201;
constexpr uint16_t kDest = 0x1202;
constexpr uint16_t kRelay = 0x1203;
constexpr uint16_t kGroup = 0xC001;
constexpr host_rtos::Time kMs = 1000000u;

/* The two messages: (access payload length, destination). */
struct Kind {
    size_t len;
    uint16_t dst;
};
const Kind kKinds[2] = {{8, kDest}, {30, kGroup}};

std::vector<uint8_t> payload(size_t len)
{
    std::vector<uint8_t> p(len, 0x5A);
    p[0] = 0xC1; /* vendor opcode of company 0x005D */
    p[1] = 0x5D;
    p[2] = 0x00;
    return p;
}

uint64_t blocks(uint64_t octets) { return (octets + 15) / 16; }

/* AES-CCM with a 13-octet nonce and no additional data: CBC-MAC over B0 and the
 * payload, CTR over the payload and the block that encrypts the MIC. */
uint64_t ccm_blocks(uint64_t len) { return 2 + 2 * blocks(len); }

/* Lower-transport PDU lengths of a message: one unsegmented PDU (header octet, payload,
 * 4-octet TransMIC), or segments of 12 octets of upper-transport PDU behind a 4-octet
 * header. */
std::vector<uint64_t> lower_pdus(size_t len)
{
    const uint64_t ut = len + 4;
    if (ut <= 15)
        return {1 + ut};
    std::vector<uint64_t> out;
    for (uint64_t off = 0; off < ut; off += 12)
        out.push_back(4 + (ut - off < 12 ? ut - off : 12));
    return out;
}

/* One network PDU's share on either side: CCM over DST and the lower-transport PDU, and
 * the privacy block. */
uint64_t net_blocks(uint64_t lower_len) { return ccm_blocks(2 + lower_len) + 1; }

uint64_t min_sent_or_received(size_t len)
{
    uint64_t n = ccm_blocks(len + 0); /* upper transport: the payload, MIC apart */
    for (uint64_t l : lower_pdus(len))
        n += net_blocks(l);
    return n;
}

uint64_t min_relayed(size_t len)
{
    uint64_t n = 0;
    for (uint64_t l : lower_pdus(len))
        n += 2 * net_blocks(l);
    return n;
}

/* Advertising data the node put on air, each distinct one once, oldest first. */
std::vector<std::vector<uint8_t>> g_air;
std::set<std::vector<uint8_t>> g_air_seen;

void boot(uint16_t addr, bool relay, std::vector<uint16_t> subs)
{
    sim_app::Config cfg;
    cfg.bg_scan = false;
    cfg.print_log = false;
    cfg.seed = addr;
    sim_app::boot(cfg);
    host_bt::radio::set_keep_records(false);
    host_bt::radio::Port port;
    port.transmit = [](const host_bt::radio::AdvEvent &ev) {
        if (ev.payload.size() > 2 && ev.payload[1] == 0x2A && g_air_seen.insert(ev.payload).second)
            g_air.push_back(ev.payload);
    };
    host_bt::radio::set_port(port);
    host_rtos::run_until(host_rtos::now() + 10 * kMs);
    sim_app::MeshSetup m;
    m.unicast_addr = addr;
    m.iv_index = 0x12345678;
    m.ttl = 7;
    m.relay = relay;
    std::memcpy(m.net_key, kNetKey, 16);
    m.has_app_key = true;
    std::memcpy(m.app_key, kAppKey, 16);
    m.subscriptions = std::move(subs);
    m.seq = 1;
    sim_app::mesh_setup(m);
    host_rtos::run_until(host_rtos::now() + 50 * kMs);
}

void settle(host_rtos::Time ms) { host_rtos::run_until(host_rtos::now() + ms * kMs); }

/* count messages of a kind as the source puts them on air, each segment once. */
std::vector<std::vector<std::vector<uint8_t>>> messages(const Kind &k, size_t count)
{
    boot(kSource, false, {});
    mesh_node.trans_retrans_count = 0; /* every segment once */
    std::vector<std::vector<std::vector<uint8_t>>> out;
    const size_t per = lower_pdus(k.len).size();
    for (size_t i = 0; i < count; ++i) {
        g_air.clear();
        g_air_seen.clear();
        sim_app::access_send_msg(k.dst, 0xFF, payload(k.len));
        settle(1500);
        if (g_air.size() != per)
            break;
        out.push_back(g_air);
    }
    sim_app::shutdown();
    return out;
}

void report(benchmark::State &state, uint64_t aes, uint64_t msgs, uint64_t min)
{
    const double per = msgs ? double(aes) / double(msgs) : 0.0;
    state.counters["aes_blocks"] = per;
    state.counters["min_blocks"] = double(min);
    state.counters["ratio"] = min ? per / double(min) : 0.0;
}

void BM_MessageSent(benchmark::State &state)
{
    const Kind &k = kKinds[state.range(0)];
    boot(kSource, false, {});
    mesh_node.trans_retrans_count = 0;
    const std::vector<uint8_t> p = payload(k.len);
    uint64_t aes = 0, msgs = 0;
    for (auto _ : state) {
        const uint64_t before = host_crypto::counters().aes_blocks;
        /* Every segment of a 3-segment message is handed over at once. */
        if (sim_app::access_send_msg(k.dst, 0xFF, p) != 0) {
            state.SkipWithError("access_send refused");
            break;
        }
        aes += host_crypto::counters().aes_blocks - before;
        msgs++;
        state.PauseTiming();
        settle(k.len > 11 ? 1000 : 30);
        state.ResumeTiming();
    }
    report(state, aes, msgs, min_sent_or_received(k.len));
    sim_app::shutdown();
}

/* Hands one network PDU (advertising data: length, type 0x2A, PDU) to the network
 * layer, as the bearer does. */
void net_in(const std::vector<uint8_t> &ad)
{
    std::vector<uint8_t> pdu(ad.begin() + 2, ad.begin() + 1 + ad[0]);
    net_adv_receive(pdu.data(), static_cast<uint8_t>(pdu.size()), -50);
}

void run_receiver(benchmark::State &state, bool relay)
{
    const Kind &k = kKinds[state.range(0)];
    const auto msgs = messages(k, 400);
    if (msgs.size() != 400) {
        state.SkipWithError("the source did not send every message");
        return;
    }
    const uint16_t self = relay ? kRelay : kDest;
    const std::vector<uint16_t> subs = relay ? std::vector<uint16_t>{} : std::vector<uint16_t>{kGroup};
    boot(self, relay, subs);
    uint64_t aes = 0, count = 0, pdus = 0, relayed = 0, delivered = 0;
    size_t next = 0;
    net_stats_t ns0;
    uint64_t access0 = 0;
    auto round_start = [&]() {
        net_stats_get(&ns0);
        access0 = sim_app::stats().access_rx;
    };
    auto round_end = [&]() {
        net_stats_t ns;
        net_stats_get(&ns);
        relayed += ns.relayed - ns0.relayed;
        delivered += sim_app::stats().access_rx - access0;
    };
    round_start();
    for (auto _ : state) {
        if (next == msgs.size()) {
            /* A fresh node for the next round: the same messages are new to it. */
            state.PauseTiming();
            round_end();
            sim_app::shutdown();
            boot(self, relay, subs);
            round_start();
            next = 0;
            state.ResumeTiming();
        }
        const uint64_t before = host_crypto::counters().aes_blocks;
        for (const auto &ad : msgs[next])
            net_in(ad);
        aes += host_crypto::counters().aes_blocks - before;
        pdus += msgs[next].size();
        count++;
        next++;
        state.PauseTiming();
        settle(relay ? 400 : 20);
        state.ResumeTiming();
    }
    round_end();
    sim_app::shutdown();
    if (relay && relayed != pdus)
        state.SkipWithError("not every PDU was relayed");
    if (!relay && delivered != count)
        state.SkipWithError("not every message reached the access layer");
    report(state, aes, count, relay ? min_relayed(k.len) : min_sent_or_received(k.len));
    if (relay)
        state.counters["pdu_time"] =
            benchmark::Counter(double(pdus), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MessageReceived(benchmark::State &state) { run_receiver(state, false); }
void BM_MessageRelayed(benchmark::State &state) { run_receiver(state, true); }

BENCHMARK(BM_MessageSent)->Arg(0)->Arg(1)->Iterations(300);
BENCHMARK(BM_MessageReceived)->Arg(0)->Arg(1)->Iterations(1000);
BENCHMARK(BM_MessageRelayed)->Arg(0)->Arg(1)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
