/*
 * meshsim: runs a network of simulated nodes over the radio medium and reports what
 * crossed it.
 *
 * Every node is a private copy of the node module (lattice, the mesh stack, lekit and the
 * host parts of one node). The nodes are given the Mesh Profile's sample NetKey and
 * AppKey, unicast addresses 0x0001 + their number and the relay feature directly; each
 * sends a Heartbeat control message to all nodes once per period through its network
 * layer, and the relays carry it on while its TTL lasts. The medium carries the PDUs
 * to the nodes in range that are scanning, and can write them all to a pcap capture,
 * with a keys file beside it, for Wireshark or tshark.
 *
 * Exit status: 0 done; 1 bad command line; 2 the nodes could not be loaded or started;
 * 3 the capture or its keys file could not be written.
 */
#include <chrono>
#include <random>
#include <set>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner.h"

namespace {

struct Options {
    uint32_t nodes = 10;
    uint64_t seed = 1;
    double duration_s = 10.0;
    uint32_t period_ms = 1000;
    uint8_t retrans = 0;
    uint16_t retrans_interval = 20;
    uint8_t ttl = 3;
    bool relay = true;
    std::string topology = "line";
    uint32_t range = 2;
    double loss = 0.0;
    bool bg_scan = true;
    bool log = false;
    bool timeline = true;
    uint32_t timeline_max = 40;
    std::string pcap;
    std::string module;
};

void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: meshsim [options]\n"
                 "  --nodes N            number of nodes (default 10)\n"
                 "  --seed S             seed of the whole run (default 1)\n"
                 "  --duration SEC       virtual seconds to simulate (default 10)\n"
                 "  --period MS          each node sends one heartbeat every MS ms, 0: none (default 1000)\n"
                 "  --retrans N          repetitions of each network PDU, sent and relayed (default 0)\n"
                 "  --retrans-interval MS  gap between repetitions, 10 to 320 in steps of 10 (default 20)\n"
                 "  --ttl T              TTL of the heartbeats, 0 to 127 (default 3)\n"
                 "  --no-relay           nodes do not relay\n"
                 "  --topology T         line, grid or full (default line)\n"
                 "  --range R            line and grid: nodes at most R steps apart hear each other (default 2)\n"
                 "  --loss P             probability a PDU is lost on a link (default 0)\n"
                 "  --no-bg-scan         nodes do not scan in the background\n"
                 "  --pcap FILE          write every PDU to FILE (pcap, Bluetooth LE link layer) and\n"
                 "                       its Wireshark keys to FILE.keys\n"
                 "  --timeline N         print the first N receptions (default 40, 0: none)\n"
                 "  --log                print the nodes' device logs\n"
                 "  --module FILE        node module to load\n"
                 "  --help\n");
}

bool parse_u64(const char *s, uint64_t &out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-')
        return false;
    out = v;
    return true;
}

bool parse_double(const char *s, double &out)
{
    char *end = nullptr;
    out = std::strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(out);
}

/* 0 parsed, 1 error, 2 help shown. */
int parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char *&v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        const char *v = nullptr;
        uint64_t n = 0;
        if (a == "--help") {
            usage(stdout);
            return 2;
        } else if (a == "--no-relay") {
            o.relay = false;
        } else if (a == "--ttl" && value(v) && parse_u64(v, n) && n <= 127) {
            o.ttl = static_cast<uint8_t>(n);
        } else if (a == "--no-bg-scan") {
            o.bg_scan = false;
        } else if (a == "--log") {
            o.log = true;
        } else if (a == "--nodes" && value(v) && parse_u64(v, n) && n >= 1 && n <= 1000) {
            o.nodes = static_cast<uint32_t>(n);
        } else if (a == "--seed" && value(v) && parse_u64(v, n)) {
            o.seed = n;
        } else if (a == "--duration" && value(v) && parse_double(v, o.duration_s) && o.duration_s >= 0) {
        } else if (a == "--period" && value(v) && parse_u64(v, n) && n <= 3600000) {
            o.period_ms = static_cast<uint32_t>(n);
        } else if (a == "--retrans" && value(v) && parse_u64(v, n) && n <= 255) {
            o.retrans = static_cast<uint8_t>(n);
        } else if (a == "--retrans-interval" && value(v) && parse_u64(v, n) && n >= 10 && n <= 320) {
            o.retrans_interval = static_cast<uint16_t>(n);
        } else if (a == "--topology" && value(v) &&
                   (std::string(v) == "line" || std::string(v) == "grid" || std::string(v) == "full")) {
            o.topology = v;
        } else if (a == "--range" && value(v) && parse_u64(v, n) && n >= 1 && n <= 1000) {
            o.range = static_cast<uint32_t>(n);
        } else if (a == "--loss" && value(v) && parse_double(v, o.loss) && o.loss >= 0 && o.loss <= 1) {
        } else if (a == "--pcap" && value(v)) {
            o.pcap = v;
        } else if (a == "--timeline" && value(v) && parse_u64(v, n)) {
            o.timeline_max = static_cast<uint32_t>(n);
        } else if (a == "--module" && value(v)) {
            o.module = v;
        } else {
            std::fprintf(stderr, "meshsim: bad option or value: %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
    }
    return 0;
}

void build_topology(sim::Medium &m, const Options &o)
{
    const uint32_t n = o.nodes;
    if (o.topology == "full") {
        m.connect_all(-50, o.loss);
        return;
    }
    if (o.topology == "line") {
        for (uint32_t a = 0; a < n; ++a)
            for (uint32_t b = a + 1; b < n && b - a <= o.range; ++b)
                m.connect(a, b, static_cast<int8_t>(-40 - 10 * static_cast<int>(b - a)), o.loss);
        return;
    }
    /* grid: as square as the count allows, Chebyshev distance within range */
    const uint32_t w = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (uint32_t a = 0; a < n; ++a)
        for (uint32_t b = a + 1; b < n; ++b) {
            const int dx = std::abs(static_cast<int>(a % w) - static_cast<int>(b % w));
            const int dy = std::abs(static_cast<int>(a / w) - static_cast<int>(b / w));
            const int d = dx > dy ? dx : dy;
            if (d <= static_cast<int>(o.range))
                m.connect(a, b, static_cast<int8_t>(-40 - 10 * d), o.loss);
        }
}

std::string addr_text(const uint8_t *a)
{
    char buf[20];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    const int p = parse(argc, argv, o);
    if (p != 0)
        return p == 2 ? 0 : 1;

    sim::RunnerOptions ro;
    ro.nodes = o.nodes;
    ro.seed = o.seed;
    ro.bg_scan = o.bg_scan;
    ro.print_log = o.log;
    ro.module = o.module;
    const auto real_start = std::chrono::steady_clock::now();
    sim::Runner runner(ro);
    if (!runner.ok()) {
        std::fprintf(stderr, "meshsim: %s\n", runner.error().c_str());
        return 2;
    }
    build_topology(runner.medium(), o);
    if (!o.pcap.empty() && !runner.open_capture(o.pcap)) {
        std::fprintf(stderr, "meshsim: cannot write the capture %s\n", o.pcap.c_str());
        return 3;
    }

    /* The Mesh Profile's sample keys (chapter 8.3), given to every node directly. */
    const uint8_t net_key[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                                 0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
    const uint8_t app_key[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                                 0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
    const uint8_t steps = static_cast<uint8_t>(o.retrans_interval / 10 - 1);
    for (uint32_t i = 0; i < o.nodes; ++i) {
        sim_mesh_setup_t m;
        std::memset(&m, 0, sizeof(m));
        m.unicast_addr = static_cast<uint16_t>(0x0001 + i);
        m.iv_index = 0x12345678;
        m.ttl = o.ttl;
        m.relay = o.relay ? 1 : 0;
        std::memcpy(m.net_key, net_key, sizeof(net_key));
        m.has_app_key = 1;
        std::memcpy(m.app_key, app_key, sizeof(app_key));
        m.net_trans_count = o.retrans;
        m.net_trans_steps = steps;
        m.relay_retrans_count = o.retrans;
        m.relay_retrans_steps = steps;
        runner.mesh_setup(i, m);
    }

    /* Each node sends a Heartbeat (transport control opcode 0x0A: InitTTL, features
     * with relay in use) to all nodes once per period; its first send falls at a point
     * of the period drawn from the seed, as nodes never start in step. */
    const sim::Time end = static_cast<sim::Time>(o.duration_s * 1e9);
    std::mt19937_64 rng(o.seed);
    std::set<std::pair<sim::Time, uint32_t>> sends;
    for (uint32_t i = 0; o.period_ms > 0 && i < o.nodes; ++i)
        sends.insert({(10 + rng() % o.period_ms) * 1000000ull, i});
    const std::vector<uint8_t> heartbeat = {0x0A, o.ttl, 0x00, static_cast<uint8_t>(o.relay ? 1 : 0)};
    uint64_t sent = 0;
    while (!sends.empty() && sends.begin()->first <= end) {
        const auto next = *sends.begin();
        sends.erase(sends.begin());
        runner.run_until(next.first);
        if (runner.net_send(next.second, 0xFFFF, o.ttl, true, heartbeat) == 0)
            sent++;
        sends.insert({next.first + o.period_ms * 1000000ull, next.second});
    }
    runner.run_until(end);
    const double real_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();

    if (o.timeline_max > 0) {
        std::printf("time_ms    receiver  sender             rssi  data\n");
        uint32_t shown = 0;
        for (const sim::BearerRx &rx : runner.bearer_rx()) {
            if (shown++ >= o.timeline_max)
                break;
            std::string hex;
            for (uint8_t b : rx.data) {
                char h[4];
                std::snprintf(h, sizeof(h), "%02x", b);
                hex += h;
            }
            std::printf("%10.3f node%-4u  %s  %4d  %s\n", rx.at / 1e6, rx.node,
                        addr_text(rx.addr).c_str(), rx.rssi, hex.c_str());
        }
        if (runner.bearer_rx().size() > o.timeline_max)
            std::printf("... %zu receptions in all\n", runner.bearer_rx().size());
    }

    const sim::MediumStats &ms = runner.medium().stats();
    std::printf("\nnode  address            mesh    sent  received  taken  relayed  cached  own\n");
    for (uint32_t i = 0; i < o.nodes; ++i) {
        const sim_node_stats_t s = runner.stats(i);
        const sim_mesh_stats_t m = runner.mesh_stats(i);
        uint8_t a[SIM_ADV_ADDR_LEN];
        sim::Runner::address_of(i, a);
        std::printf("%-4u  %s  0x%04x  %4llu  %8llu  %5llu  %7llu  %6llu  %3llu\n", i,
                    addr_text(a).c_str(), 0x0001 + i, static_cast<unsigned long long>(m.net_tx),
                    static_cast<unsigned long long>(s.bearer_rx),
                    static_cast<unsigned long long>(m.net_rx_ok),
                    static_cast<unsigned long long>(m.relayed),
                    static_cast<unsigned long long>(m.net_rx_cached),
                    static_cast<unsigned long long>(m.net_rx_own));
    }
    std::printf("\nheartbeats sent %llu\n", static_cast<unsigned long long>(sent));
    std::printf("\nsimulated %.3f s in %.3f s real; advertising events %llu, PDUs %llu, "
                "receptions %llu, collisions %llu, lost %llu\n",
                end / 1e9, real_s, static_cast<unsigned long long>(ms.events),
                static_cast<unsigned long long>(ms.pdus), static_cast<unsigned long long>(ms.deliveries),
                static_cast<unsigned long long>(ms.collisions), static_cast<unsigned long long>(ms.lost));
    runner.close_capture();
    if (!o.pcap.empty()) {
        if (!runner.write_keys_file(o.pcap)) {
            std::fprintf(stderr, "meshsim: cannot write the keys file %s.keys\n", o.pcap.c_str());
            runner.stop();
            return 3;
        }
        std::printf("capture: %s (keys: %s.keys)\n", o.pcap.c_str(), o.pcap.c_str());
        std::printf("decode:  %s\n", runner.tshark_command(o.pcap).c_str());
    }
    const size_t leaked = runner.stop();
    if (leaked != 0)
        std::printf("warning: nodes kept %zu heap blocks at stop\n", leaked);
    return 0;
}
