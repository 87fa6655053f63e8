/*
 * meshsim: runs a scenario of simulated mesh nodes over the radio medium and reports
 * what mattered: every access message sent, delivered or lost, then a summary with the
 * delivery ratio, latency percentiles, hop counts and, per node, relayed PDUs, airtime,
 * radio duty cycle and collisions; the same as JSON on request.
 *
 * Every node is a private copy of the node module (lattice, the mesh stack, lekit and the
 * host parts of one node), given the scenario's keys and addresses directly. Without a
 * scenario file the built-in one runs: nodes in a line, messages crossing the relays
 * unsegmented and segmented, and one to all nodes.
 *
 * Exit status: 0 done (also when stopped by Ctrl-C: the summary covers what ran);
 * 1 bad command line or scenario; 2 the nodes could not be loaded or started; 3 an output
 * (capture, keys file, JSON, standard output) could not be written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "outside_radio.h"
#include "runner.h"
#include "scenario.h"
#include "scenario_run.h"
#include "sweep.h"

namespace {

// Set only by on_signal; the main loop and OutsideRadio::pace read it, so a stop ends the current
// slice and the summary still runs. The volatile sig_atomic_t type makes the handler's write
// visible to the loop.
volatile std::sig_atomic_t g_stop = 0;

// Only raises the flag, so that Ctrl-C or SIGTERM ends the run in order. main puts the default
// handlers back after the loop, so a second signal during the summary ends the process.
void on_signal(int)
{
    g_stop = 1;
}

/* Vendor opcode (company 0x05F1) of the test messages; a 32-bit serial follows. */
constexpr uint8_t MSG_OPCODE[3] = {0xC1, 0xF1, 0x05};
/* A message still missing receivers this long after it was sent is lost. */
constexpr uint64_t LOST_AFTER_NS = 10000000000ull;

// Filled by parse, then laid over the loaded scenario by apply. A numeric field left at -1 or a
// string left empty keeps the scenario's value.
struct Options {
    std::string scenario;
    std::string pcap;
    std::string log_dir;
    std::string json;
    std::string module;
    // Same default as Report::lines_max; 0 turns the timeline off, including its limit notice.
    uint32_t timeline_max = 200;
    bool log = false;
    // Even when true, the progress line is drawn only if standard error is a terminal.
    bool progress = true;
    /* Overrides of the scenario; negative / empty: keep. */
    long long nodes = -1;
    long long seed = -1;
    double duration = -1;
    long long period = -1;
    long long retrans = -1;
    long long retrans_interval = -1;
    long long ttl = -1;
    std::string topology;
    double range = -1;
    double loss = -1;
    long long capture = -1;
    long long adv_delay = -1;
    bool no_relay = false;
    bool no_bg_scan = false;
    bool no_rotation = false;
    bool public_addresses = false;
    /* Real time and the outside radio. */
    bool realtime = false;
    // Has no effect in an address-sanitizer build, where main always gives each node a private
    // copy.
    bool private_copies = false;
    // Setting this in parse also turns realtime on, because the outside radio needs the wall
    // clock.
    std::string outside;
    // Kept as text here: main checks the node numbers once the scenario's node count is known.
    std::string outside_near;
};

// Writes to stdout for --help and to stderr after an unknown option, so the help text does not mix
// into error output.
void usage(std::FILE *out)
{
    std::fprintf(out,
        "usage: meshsim [options]\n"
        "       meshsim sweep [sweep options] [options]   (meshsim sweep --help)\n"
        "  --scenario FILE       scenario (JSON); without it the built-in one runs\n"
        "  --nodes N             1 to 10000 nodes laid out by --topology\n"
        "  --topology T          line, grid or full (every node hears every other)\n"
        "  --range R             line and grid: nodes at most R places apart hear each other (1 to 1000)\n"
        "  --seed S              seed of the whole run, 0 to 2^53-1\n"
        "  --duration SEC        virtual seconds to simulate, 0 to 31536000\n"
        "  --period MS           period of every flow, 0 to 3600000 (0: no traffic)\n"
        "  --ttl T               TTL of the messages, 2 to 127\n"
        "  --retrans N           network transmissions after the first, 0 to 7\n"
        "  --retrans-interval MS 10 to 320, a multiple of 10\n"
        "  --loss P              probability a PDU is lost on a link, 0 to 1\n"
        "  --capture-margin DB   a PDU this much stronger survives a collision, 0 to 60 (0: never)\n"
        "  --adv-delay MS        advDelay of every advertising event: 0 to MS, 0 to 10\n"
        "  --no-relay            nodes do not relay\n"
        "  --no-bg-scan          nodes do not scan in the background\n"
        "  --no-channel-rotation scanners stay on channel 37\n"
        "  --public-addresses    public device addresses instead of random static ones\n"
        "  --realtime            the virtual clock follows the wall clock\n"
        "  --outside-radio PATH  (real time) outside programs join the air through a Unix\n"
        "                        datagram socket at PATH: one datagram per advertising report,\n"
        "                        AD type (0x29, 0x2A or 0x2B) then AD payload, both ways\n"
        "  --outside-near LIST   nodes linked to the outside radio: all (default) or N,N,...\n"
        "  --pcap FILE           every PDU to FILE (pcap, Bluetooth LE link layer), keys to FILE.keys\n"
        "  --json FILE           the summary as JSON\n"
        "  --timeline N          at most N timeline lines, 0 to 1000000 (default 200)\n"
        "  --no-progress         no progress line on the terminal\n"
        "  --log                 print the nodes' device logs\n"
        "  --log-dir DIR         each node's device log to DIR/nodeN.log (DIR is created)\n"
        "  --module FILE         node module to load\n"
        "  --private-copies      one loaded copy of the module per node (default: one copy\n"
        "                        of the code for all, each node's data swapped in)\n"
        "  --help\n");
}

// strtoll with base 0 accepts 0x hexadecimal and a leading-zero octal form, so "010" reads as 8.
// Empty text, trailing characters, overflow (ERANGE) and values outside [lo, hi] are refused, and
// out is left unchanged on failure.
bool parse_int(const char *s, long long lo, long long hi, long long &out)
{
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Same checks as parse_int, and infinities and NaN are refused too; "1e400" fails through ERANGE,
// "inf" through isfinite.
bool parse_real(const char *s, double lo, double hi, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

/* 0 parsed, 1 error, 2 help shown. */
int parse(int argc, char **argv, Options &o)
{
    // A table of numeric options: each entry gives the option's range and the Options field it
    // writes, so one loop handles every option of that kind.
    struct IntOpt {
        const char *name;
        long long lo, hi;
        long long *out;
    };
    struct RealOpt {
        const char *name;
        double lo, hi;
        double *out;
    };
    // The seed's upper bound is 2^53-1, the largest integer a double holds exactly, so
    // write_json's seed number matches the seed that ran.
    const IntOpt ints[] = {
        {"--nodes", 1, 10000, &o.nodes},
        {"--seed", 0, 9007199254740991ll, &o.seed},
        {"--period", 0, 3600000, &o.period},
        {"--ttl", 2, 127, &o.ttl},
        {"--retrans", 0, 7, &o.retrans},
        {"--retrans-interval", 10, 320, &o.retrans_interval},
        {"--capture-margin", 0, 60, &o.capture},
        {"--adv-delay", 0, 10, &o.adv_delay},
    };
    const RealOpt reals[] = {
        {"--duration", 0, 31536000, &o.duration},
        {"--range", 1, 1000, &o.range},
        {"--loss", 0, 1, &o.loss},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the outer loop does not read the value as the next option.
        // Returns nullptr and prints a message when the option is the last argument.
        auto need = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "meshsim: %s needs a value\n", a.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        // True when a table entry matched; the chain of flag options below is then skipped for
        // this argument.
        bool done = false;
        for (const IntOpt &n : ints) {
            if (a != n.name)
                continue;
            const char *v = need();
            if (v == nullptr)
                return 1;
            if (!parse_int(v, n.lo, n.hi, *n.out)) {
                std::fprintf(stderr, "meshsim: %s must be a whole number from %lld to %lld (got %s)\n",
                             n.name, n.lo, n.hi, v);
                return 1;
            }
            done = true;
        }
        for (const RealOpt &n : reals) {
            if (a != n.name)
                continue;
            const char *v = need();
            if (v == nullptr)
                return 1;
            if (!parse_real(v, n.lo, n.hi, *n.out)) {
                std::fprintf(stderr, "meshsim: %s must be a number from %.10g to %.10g (got %s)\n", n.name,
                             n.lo, n.hi, v);
                return 1;
            }
            done = true;
        }
        if (done)
            continue;
        // Returns 2 rather than exiting: main turns that into status 0, or 3 if the help text
        // could not be flushed.
        if (a == "--help") {
            usage(stdout);
            return 2;
        } else if (a == "--no-relay") {
            o.no_relay = true;
        } else if (a == "--no-bg-scan") {
            o.no_bg_scan = true;
        } else if (a == "--no-channel-rotation") {
            o.no_rotation = true;
        } else if (a == "--public-addresses") {
            o.public_addresses = true;
        } else if (a == "--no-progress") {
            o.progress = false;
        } else if (a == "--log") {
            o.log = true;
        } else if (a == "--private-copies") {
            o.private_copies = true;
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--outside-radio" || a == "--outside-near") {
            const char *v = need();
            if (v == nullptr)
                return 1;
            (a == "--outside-radio" ? o.outside : o.outside_near) = v;
            if (a == "--outside-radio")
                o.realtime = true;
        } else if (a == "--timeline") {
            const char *v = need();
            long long n = 0;
            if (v == nullptr)
                return 1;
            if (!parse_int(v, 0, 1000000, n)) {
                std::fprintf(stderr, "meshsim: --timeline must be a whole number from 0 to 1000000 (got %s)\n", v);
                return 1;
            }
            o.timeline_max = static_cast<uint32_t>(n);
        } else if (a == "--topology") {
            const char *v = need();
            if (v == nullptr)
                return 1;
            o.topology = v;
            // "full" is accepted here and laid out by apply as a line whose range reaches every
            // node.
            if (o.topology != "line" && o.topology != "grid" && o.topology != "full") {
                std::fprintf(stderr, "meshsim: --topology must be line, grid or full (got %s)\n", v);
                return 1;
            }
        } else if (a == "--scenario" || a == "--pcap" || a == "--json" || a == "--module" ||
                   a == "--log-dir") {
            const char *v = need();
            if (v == nullptr)
                return 1;
            // The nested conditional picks the string to fill; --module is the last choice,
            // reached only when none of the others matched.
            std::string &dst = a == "--scenario" ? o.scenario : a == "--pcap" ? o.pcap
                               : a == "--json" ? o.json : a == "--log-dir" ? o.log_dir : o.module;
            dst = v;
        } else {
            std::fprintf(stderr, "meshsim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
    }
    // An option given twice keeps its last value, since each occurrence simply overwrites the
    // field.
    return 0;
}

// --nodes, --topology or --range rebuild the layout: the count comes from --nodes or the scenario,
// nodes are 10 m apart, and range_m is set in metres. For example, a grid with range 2 gives
// 10*2*1.5-1 = 29 m: a neighbour 2 places away (20 m Chebyshev) is linked, one 3 places away (30
// m) is not. A line with range 2 gives 20.5 m, so the second neighbour (20 m) is linked.
void apply(const Options &o, sim::Scenario &s)
{
    if (o.nodes > 0 || !o.topology.empty() || o.range > 0) {
        const uint32_t n = o.nodes > 0 ? static_cast<uint32_t>(o.nodes) : static_cast<uint32_t>(s.nodes.size());
        const std::string layout = o.topology == "grid" ? "grid" : "line";
        const double spacing = 10.0;
        sim::lay_out(s, n, layout, spacing);
        /* Places apart: Chebyshev distance in a grid, within range R times the spacing. */
        s.path_loss_model = false;
        s.range_m = o.topology == "full" ? 1e9 : spacing * (o.range > 0 ? o.range : 2) * 1.5 - 1;
        if (layout == "line")
            s.range_m = o.topology == "full" ? 1e9 : spacing * (o.range > 0 ? o.range : 2) + 0.5;
        // Traffic is rebuilt for the new node count; the old flows could name nodes that no longer
        // exist.
        sim::default_traffic(s);
        /* Events and configuration name nodes of the scenario's own layout. */
        s.events.clear();
        s.configuration = sim::Configuration();
        s.provisioning = sim::Provisioning();
        // Every node of the new layout starts as a relay; --no-relay below can still turn that
        // off.
        for (sim::ScenarioNode &node : s.nodes)
            node.role = sim::Role::relay;
    }
    // The remaining overrides are independent and are applied whether or not the layout was
    // rebuilt.
    if (o.seed >= 0)
        s.seed = static_cast<uint64_t>(o.seed);
    if (o.duration >= 0)
        s.duration_s = o.duration;
    // A period replaces every flow's period and drops its fixed send times. A period of 0 then
    // removes all traffic on the next lines.
    if (o.period >= 0)
        for (sim::Flow &f : s.traffic)
            f.period_ms = static_cast<uint32_t>(o.period), f.times_ms.clear();
    if (o.period == 0)
        s.traffic.clear();
    if (o.ttl >= 0)
        s.ttl = static_cast<uint8_t>(o.ttl);
    if (o.retrans >= 0)
        s.retrans = static_cast<uint8_t>(o.retrans);
    if (o.retrans_interval >= 0)
        s.retrans_interval_ms = static_cast<uint16_t>(o.retrans_interval);
    if (o.loss >= 0)
        s.loss = o.loss;
    if (o.capture >= 0)
        s.capture_db = static_cast<int>(o.capture);
    if (o.adv_delay >= 0)
        s.adv_delay_ms = static_cast<uint32_t>(o.adv_delay);
    // Turns off relaying on every node. Only the relay role becomes a plain node; friend, lpn and
    // provisioner roles stay.
    if (o.no_relay)
        for (sim::ScenarioNode &n : s.nodes)
            n.relay = false, n.role = n.role == sim::Role::relay ? sim::Role::node : n.role;
    if (o.no_bg_scan)
        s.bg_scan = false;
    if (o.no_rotation)
        s.channel_rotation = false;
    if (o.public_addresses)
        s.random_addresses = false;
}

/* A node image's path: from the environment, else the one of this build. */
std::string module_path(const char *env, const char *built)
{
    // An environment variable that is set but empty counts as unset.
    const char *v = std::getenv(env);
    return v != nullptr && *v != '\0' ? v : built;
}

/* Grid layouts compare by Chebyshev distance in places; everything else by metres. */
double distance(const sim::ScenarioNode &a, const sim::ScenarioNode &b, bool chebyshev)
{
    // Example: from (0,0) to (20,10), Chebyshev gives 20 and Euclidean gives about 22.4. main asks
    // for Chebyshev only when the command line chose a grid.
    const double dx = std::fabs(a.x - b.x), dy = std::fabs(a.y - b.y);
    return chebyshev ? std::max(dx, dy) : std::sqrt(dx * dx + dy * dy);
}

/* Latencies in buckets 2 % wide from 10 us: bounded memory for any run. */
struct Histogram {
    // Bucket 0 holds latencies up to 10 us; bucket i (i >= 1) holds 10 us * 1.02^(i-1) up to 10 us
    // * 1.02^i. Bucket 999 also takes everything above about 3800 s.
    std::vector<uint64_t> buckets = std::vector<uint64_t>(1000, 0);
    uint64_t count = 0;
    double max_ms = 0;
    static size_t index(double ms)
    {
        const double us = ms * 1000.0;
        if (us <= 10.0)
            return 0;
        // Example: 1 ms is 1000 us; log(100)/log(1.02) is about 232.6, truncated to 232, plus 1
        // gives bucket 233.
        return std::min<size_t>(999, static_cast<size_t>(std::log(us / 10.0) / std::log(1.02)) + 1);
    }
    void add(double ms)
    {
        buckets[index(ms)]++;
        count++;
        max_ms = std::max(max_ms, ms);
    }
    double percentile(double p) const
    {
        if (count == 0)
            return 0;
        // The rank is the p-th percent of the samples, rounded up: p 50 of 7 samples gives rank 4.
        // The result is the upper edge of that bucket, capped by the true maximum. For bucket 233
        // that is 0.01 * 1.02^233, about 1.009 ms.
        const uint64_t rank = static_cast<uint64_t>(std::ceil(p / 100.0 * count));
        uint64_t seen = 0;
        for (size_t i = 0; i < buckets.size(); ++i) {
            seen += buckets[i];
            // seen > 0 keeps p 0 (rank 0) from stopping at a leading empty bucket.
            if (seen >= rank && seen > 0)
                return std::min(max_ms, i == 0 ? 0.01 : 0.01 * std::pow(1.02, static_cast<double>(i)));
        }
        return max_ms;
    }
};

// One test message awaiting receptions. expected comes from ScenarioRun::receivers; got holds the
// distinct node indexes that received it; worst_ms is its slowest delivery.
struct Message {
    uint32_t serial;
    sim::Time sent_at;
    uint32_t from;
    uint16_t to;
    uint16_t size;
    uint32_t expected;
    std::set<uint32_t> got;
    double worst_ms = 0;
};

/* Everything counted as the run goes; nothing grows with the run's length but the
 * messages still in flight. */
struct Report {
    std::FILE *out = stdout;
    uint32_t lines_max = 200;
    uint32_t lines = 0;
    uint32_t nodes = 0;
    // sent and send_failed count messages; expected, delivered and lost count receptions, so one
    // group message sent to 5 nodes adds 5 to expected.
    uint64_t sent = 0, send_failed = 0, expected = 0, delivered = 0, lost = 0;
    uint64_t messages_complete = 0, messages_partial = 0, messages_lost = 0;
    Histogram latency;
    // Keyed by hop count, holding the number of receptions that took that many hops; the std::map
    // keeps the summary in ascending hop order.
    std::map<uint32_t, uint64_t> hops;
    // Keyed by serial. received looks messages up here, and expire removes them once they are
    // closed.
    std::map<uint32_t, Message> flight;
    std::map<uint16_t, uint32_t> node_of;
    std::vector<bool> lpn; /* low power nodes: what they receive comes from a friend queue */

    // Prints at most lines_max lines, then one notice, then nothing more. For example, with
    // lines_max 2 the third call prints the notice and moves lines to 3, and every later call
    // returns at once. With lines_max 0 nothing is printed, not even the notice.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (lines_max == 0)
            return;
        if (lines == lines_max) {
            std::fprintf(out, "... (timeline limited to %u lines; --timeline N shows more)\n", lines_max);
            lines++;
            return;
        }
        if (lines > lines_max)
            return;
        lines++;
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(out, fmt, ap);
        va_end(ap);
    }

    void close_message(const Message &m, sim::Time now)
    {
        // Cannot go below zero: received stops adding receivers once got.size() reaches expected.
        const uint32_t missing = m.expected - static_cast<uint32_t>(m.got.size());
        lost += missing;
        if (missing == 0)
            messages_complete++;
        else if (m.got.empty())
            messages_lost++;
        else
            messages_partial++;
        // 0xFFFF and the other addresses from 0xC000 get one line at close. For a unicast
        // destination only a loss is printed, because each of its deliveries already printed its
        // own line in received.
        if (m.to == 0xFFFF) {
            if (missing == 0)
                line("%11.3f  delivered  #%u to all %u nodes, the last after %.1f ms\n", now / 1e9,
                     m.serial, m.expected, m.worst_ms);
            else
                line("%11.3f  lost       #%u at %u of %u nodes\n", now / 1e9, m.serial, missing,
                     m.expected);
        } else if (m.to >= 0xC000) {
            if (missing == 0)
                line("%11.3f  delivered  #%u to all %u subscribers of 0x%04x, the last after %.1f ms\n",
                     now / 1e9, m.serial, m.expected, m.to, m.worst_ms);
            else
                line("%11.3f  lost       #%u at %u of %u nodes\n", now / 1e9, m.serial, missing,
                     m.expected);
        } else if (missing != 0) {
            line("%11.3f  lost       #%u from node%u to 0x%04x\n", now / 1e9, m.serial, m.from, m.to);
        }
    }

    void expire(sim::Time now, bool all)
    {
        for (auto it = flight.begin(); it != flight.end();) {
            const Message &m = it->second;
            // A message closes when all expected receivers have it, or 10 virtual seconds after it
            // was sent, or whenever all is set (the end of the run). For example, one sent at 3.0
            // s and still short at 13.0 s closes as partial or lost. A message expecting 0
            // receivers closes as complete on the first call.
            if (all || m.got.size() == m.expected || now >= m.sent_at + LOST_AFTER_NS) {
                close_message(m, now);
                // erase returns the next iterator, so the loop stays valid while it removes
                // entries.
                it = flight.erase(it);
            } else {
                ++it;
            }
        }
    }

    void received(const sim::AccessRx &rx, uint8_t ttl_sent)
    {
        // Only the simulator's test messages count: 3 opcode bytes, then a 4-byte serial, so 7
        // bytes at least. Any other access message is ignored.
        if (rx.payload.size() < 7 || std::memcmp(rx.payload.data(), MSG_OPCODE, 3) != 0)
            return;
        // The serial is little-endian. The top byte is widened before the shift by 24, so its high
        // bit stays out of an int's sign.
        const uint32_t serial = static_cast<uint32_t>(rx.payload[3]) | rx.payload[4] << 8 |
                                rx.payload[5] << 16 | static_cast<uint32_t>(rx.payload[6]) << 24;
        auto it = flight.find(serial);
        if (it == flight.end())
            return; /* already closed */
        Message &m = it->second;
        // Ignored: the sender hearing its own message, a receiver counted before (a relayed copy),
        // and any reception beyond the expected count.
        if (rx.node == m.from || m.got.size() >= m.expected || !m.got.insert(rx.node).second)
            return;
        const double ms = (rx.at - m.sent_at) / 1e6;
        // Hops are the TTL used up plus one. Sent with TTL 5 and received with 3 gives 3 hops; a
        // received TTL above the sent one is counted as 0.
        const uint32_t h = rx.ttl <= ttl_sent ? ttl_sent - rx.ttl + 1u : 0u;
        delivered++;
        latency.add(ms);
        hops[h]++;
        m.worst_ms = std::max(m.worst_ms, ms);
        // Per-reception lines only for destinations below 0xC000; the others are summed up in a
        // single line by close_message.
        if (m.to < 0xC000)
            line("%11.3f  delivered  #%u at node%u after %.1f ms, %u hop%s%s\n", rx.at / 1e9, serial,
                 rx.node, ms, h, h == 1 ? "" : "s",
                 rx.node < lpn.size() && lpn[rx.node] ? ", polled from its friend" : "");
    }
};

// One pending send of a flow. count is the index of a periodic send (0 for the first), and
// UINT32_MAX marks a fixed-time send that is never rescheduled. The ordering makes the std::set a
// queue sorted by time, then by flow.
struct Send {
    sim::Time at;
    uint32_t flow;
    uint32_t count;
    bool operator<(const Send &o) const { return at != o.at ? at < o.at : flow < o.flow; }
};

std::string addr_text(const uint8_t *a)
{
    // 17 characters plus the terminator fit in 20. The bytes are printed from a[5] down to a[0],
    // so the address is stored least significant byte first.
    char buf[20];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    return buf;
}

// Builds the whole tree, renders it to one string and frees the tree before the file is opened.
// Returns false if rendering, any write or the close fails; the file is closed even after a failed
// write.
bool write_json(const std::string &path, const sim::Scenario &s, const Report &rep,
                sim::Runner &runner, const sim::ScenarioRun::Counts &sc, double virt_s,
                double real_s, bool stopped)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "scenario", s.name.c_str());
    cJSON_AddNumberToObject(root, "seed", static_cast<double>(s.seed));
    cJSON_AddNumberToObject(root, "simulated_s", virt_s);
    cJSON_AddNumberToObject(root, "real_s", real_s);
    cJSON_AddBoolToObject(root, "stopped_early", stopped);
    cJSON *m = cJSON_AddObjectToObject(root, "messages");
    cJSON_AddNumberToObject(m, "sent", static_cast<double>(rep.sent));
    cJSON_AddNumberToObject(m, "send_failed", static_cast<double>(rep.send_failed));
    cJSON_AddNumberToObject(m, "expected_receptions", static_cast<double>(rep.expected));
    cJSON_AddNumberToObject(m, "delivered", static_cast<double>(rep.delivered));
    cJSON_AddNumberToObject(m, "lost", static_cast<double>(rep.lost));
    // With no receptions expected, the ratio is reported as 0 rather than dividing by zero.
    cJSON_AddNumberToObject(m, "delivery_ratio",
                            rep.expected ? static_cast<double>(rep.delivered) / rep.expected : 0.0);
    cJSON *lat = cJSON_AddObjectToObject(root, "latency_ms");
    cJSON_AddNumberToObject(lat, "p50", rep.latency.percentile(50));
    cJSON_AddNumberToObject(lat, "p90", rep.latency.percentile(90));
    cJSON_AddNumberToObject(lat, "p99", rep.latency.percentile(99));
    cJSON_AddNumberToObject(lat, "max", rep.latency.max_ms);
    cJSON *hops = cJSON_AddObjectToObject(root, "hops");
    for (const auto &h : rep.hops)
        cJSON_AddNumberToObject(hops, std::to_string(h.first).c_str(), static_cast<double>(h.second));
    cJSON *net = cJSON_AddObjectToObject(root, "network");
    cJSON_AddNumberToObject(net, "configured_over_the_air", sc.configured);
    cJSON_AddNumberToObject(net, "not_configured", sc.not_configured);
    cJSON_AddNumberToObject(net, "configuration_requests", sc.cfg_requests);
    cJSON_AddNumberToObject(net, "friendships_established", sc.friendships);
    cJSON_AddNumberToObject(net, "power_cycles", sc.power_cycles);
    cJSON *prov = cJSON_AddObjectToObject(root, "provisioning");
    cJSON_AddNumberToObject(prov, "devices", static_cast<double>(s.provisioning.devices.size()));
    cJSON_AddNumberToObject(prov, "provisioned", sc.provisioned);
    cJSON_AddNumberToObject(prov, "failed", sc.prov_failed);
    cJSON_AddNumberToObject(prov, "time_mean_ms", sc.prov_ms_mean());
    cJSON_AddNumberToObject(prov, "time_max_ms", sc.prov_ms_max);
    const sim::MediumStats &ms = runner.medium().stats();
    cJSON *air = cJSON_AddObjectToObject(root, "medium");
    cJSON_AddNumberToObject(air, "advertising_events", static_cast<double>(ms.events));
    cJSON_AddNumberToObject(air, "pdus", static_cast<double>(ms.pdus));
    cJSON_AddNumberToObject(air, "receptions", static_cast<double>(ms.deliveries));
    cJSON_AddNumberToObject(air, "collisions", static_cast<double>(ms.collisions));
    cJSON_AddNumberToObject(air, "captured", static_cast<double>(ms.captured));
    cJSON_AddNumberToObject(air, "lost_on_links", static_cast<double>(ms.lost));
    cJSON *nodes = cJSON_AddArrayToObject(root, "nodes");
    for (uint32_t i = 0; i < runner.nodes(); ++i) {
        const sim::NodeAirStats &a = runner.medium().node_stats(i);
        const sim_mesh_stats_t st = runner.mesh_stats(i);
        cJSON *n = cJSON_CreateObject();
        cJSON_AddNumberToObject(n, "node", i);
        cJSON_AddStringToObject(n, "device_address", addr_text(runner.address(i)).c_str());
        cJSON_AddNumberToObject(n, "unicast_address", s.nodes[i].address);
        const sim::Role role = s.nodes[i].role;
        cJSON_AddStringToObject(n, "role", role == sim::Role::friend_node   ? "friend"
                                           : role == sim::Role::lpn         ? "lpn"
                                           : role == sim::Role::provisioner ? "provisioner"
                                           : s.nodes[i].relay               ? "relay"
                                                                            : "node");
        cJSON_AddNumberToObject(n, "network_pdus_sent", static_cast<double>(st.net_tx));
        cJSON_AddNumberToObject(n, "relayed", static_cast<double>(st.relayed));
        cJSON_AddNumberToObject(n, "air_pdus", static_cast<double>(a.pdus));
        cJSON_AddNumberToObject(n, "airtime_ms", a.airtime_ns / 1e6);
        // A fraction of the simulated time here, while the text table prints the same value as a
        // percentage.
        cJSON_AddNumberToObject(n, "duty_cycle", virt_s > 0 ? a.airtime_ns / 1e9 / virt_s : 0.0);
        cJSON_AddNumberToObject(n, "collisions", static_cast<double>(a.collisions));
        cJSON_AddItemToArray(nodes, n);
    }
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr)
        return false;
    std::FILE *f = std::fopen(path.c_str(), "w");
    // fputs and fputc are checked in turn, and the close result is folded in after, so a failure
    // only seen on close still counts.
    bool ok = f != nullptr && std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF;
    if (f != nullptr)
        ok = std::fclose(f) == 0 && ok;
    cJSON_free(text);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    // The sweep subcommand takes the rest of the command line, with "sweep" in argv[0].
    if (argc > 1 && std::strcmp(argv[1], "sweep") == 0)
        return sim::sweep_main(argc - 1, argv + 1);
    Options o;
    const int p = parse(argc, argv, o);
    if (p != 0)
        return p == 2 ? (std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 3) : 1;

    // The built-in scenario is kept unless a file replaces it; the command-line overrides apply on
    // top of either.
    sim::Scenario s = sim::default_scenario();
    if (!o.scenario.empty()) {
        std::string err;
        if (!sim::load_scenario(o.scenario, s, err)) {
            std::fprintf(stderr, "meshsim: %s\n", err.c_str());
            return 1;
        }
    }
    apply(o, s);
    const uint32_t n = static_cast<uint32_t>(s.nodes.size());
    std::vector<uint32_t> outside_near;
    if (!o.outside_near.empty() && o.outside_near != "all") {
        std::string item;
        // The loop runs one position past the end, so the last item is checked at k == size. An
        // empty item, as in "1,,2" or a trailing comma, fails parse_int, which refuses empty text.
        for (size_t k = 0; k <= o.outside_near.size(); ++k) {
            if (k < o.outside_near.size() && o.outside_near[k] != ',') {
                item += o.outside_near[k];
                continue;
            }
            long long v = 0;
            if (!parse_int(item.c_str(), 0, static_cast<long long>(n) - 1, v)) {
                std::fprintf(stderr, "meshsim: --outside-near must be all or node numbers from 0 to %u (got %s)\n",
                             n - 1, o.outside_near.c_str());
                return 1;
            }
            outside_near.push_back(static_cast<uint32_t>(v));
            item.clear();
        }
    }

    // Handlers are installed only after the command line and scenario are accepted; earlier errors
    // exit at once.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    sim::RunnerOptions ro;
    ro.nodes = n;
    ro.seed = s.seed;
    ro.bg_scan = s.bg_scan;
    ro.print_log = o.log;
    if (!o.log_dir.empty()) {
        struct stat st;
        // An existing directory is accepted. An existing file of that name is reported as ENOTDIR,
        // since mkdir's EEXIST alone would not say what is wrong.
        if (mkdir(o.log_dir.c_str(), 0777) != 0 &&
            !(errno == EEXIST && stat(o.log_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            std::fprintf(stderr, "meshsim: cannot create the log folder %s: %s\n", o.log_dir.c_str(),
                         std::strerror(errno == EEXIST ? ENOTDIR : errno));
            return 3;
        }
        ro.log_dir = o.log_dir;
    }
    ro.module = o.module;
    // The scenario gives advDelay in milliseconds; the runner takes microseconds, so 10 ms becomes
    // 10000.
    ro.adv_delay_max_us = s.adv_delay_ms * 1000u;
    ro.random_addr = s.random_addresses;
    /* Provisioning runs on the two images of a provisioning firmware: the provisioner,
     * and the devices it provisions, unprovisioned at start. */
    for (uint32_t i = 0; i < n; ++i) {
        std::string m;
        if (s.nodes[i].role == sim::Role::provisioner)
            m = module_path("SIM_NODE_PROVISIONER_MODULE", SIM_NODE_PROVISIONER_MODULE_PATH);
        else if (sim::prov_device_of(s, i) != nullptr)
            m = module_path("SIM_NODE_DEVICE_MODULE", SIM_NODE_DEVICE_MODULE_PATH);
        // node_modules is sized only when some node needs a role image, so in a scenario without
        // provisioning it stays empty and every node loads ro.module.
        if (!m.empty())
            ro.node_modules.resize(n), ro.node_modules[i] = m;
    }
#if defined(__SANITIZE_ADDRESS__)
    /* Leak checks want every node's allocations given back at exit: private copies. */
    ro.share_code = false;
#else
    ro.share_code = !o.private_copies;
#endif
    // Taken before the nodes are loaded, so real_s and the progress rate include start-up time.
    const auto real_start = std::chrono::steady_clock::now();
    sim::Runner runner(ro);
    if (!runner.ok()) {
        std::fprintf(stderr, "meshsim: %s\n", runner.error().c_str());
        return 2;
    }
    runner.record(false);
    sim::Medium &medium = runner.medium();
    medium.set_channel_rotation(s.channel_rotation);
    medium.set_capture_margin(s.capture_db);
    // Chebyshev distance only for a grid chosen on the command line, which matches the range apply
    // set. A scenario file's own layout is measured in metres.
    const bool cheb = o.topology == "grid";
    // Each unordered pair is visited once. The RSSI is clamped to -127..20 dBm and rounded so it
    // fits the int8_t that connect takes.
    for (uint32_t a = 0; a < n; ++a)
        for (uint32_t b = a + 1; b < n; ++b) {
            const double d = distance(s.nodes[a], s.nodes[b], cheb);
            if (!sim::linked(s, d))
                continue;
            const double r = std::max(-127.0, std::min(20.0, sim::rssi_at(s, d)));
            medium.connect(a, b, static_cast<int8_t>(std::lround(r)), s.loss);
        }
    // The capture is opened after the links are set up, and before any node runs.
    if (!o.pcap.empty() && !runner.open_capture(o.pcap)) {
        std::fprintf(stderr, "meshsim: cannot write the capture %s: %s\n", o.pcap.c_str(),
                     std::strerror(errno));
        return 3;
    }

    // Built even without the option, so the summary can ask is_open(); only an open radio is
    // started and printed.
    sim::OutsideRadio outside(runner);
    if (!o.outside.empty()) {
        std::string err;
        if (!outside.open(o.outside, outside_near, -60, err)) {
            std::fprintf(stderr, "meshsim: --outside-radio: %s\n", err.c_str());
            return 1;
        }
        std::printf("meshsim: outside radio at %s, linked to %s\n", o.outside.c_str(),
                    outside_near.empty() ? "every node" : ("nodes " + o.outside_near).c_str());
        std::fflush(stdout);
    }

    Report rep;
    rep.lines_max = o.timeline_max;
    rep.nodes = n;
    for (uint32_t i = 0; i < n; ++i)
        rep.node_of[s.nodes[i].address] = i;
    // Every access reception goes to the report together with the scenario's TTL, which received
    // needs to count hops.
    runner.on_access([&rep, &s](const sim::AccessRx &rx) { rep.received(rx, s.ttl); });
    /* Keys, roles, configuration over the air and events; each change a timeline line. */
    sim::ScenarioRun run(runner, s, [&rep](sim::Time at, const char *word, const std::string &text) {
        // Each ScenarioRun change becomes a timeline line, limited like the message lines.
        rep.line("%11.3f  %-10s %s\n", at / 1e9, word, text.c_str());
    });
    // Indexed by node number; received reads it to mark what a low power node got through its
    // friend.
    for (uint32_t i = 0; i < n; ++i)
        rep.lpn.push_back(run.is_lpn(i));

    std::printf("meshsim: %s, %u nodes, seed %llu, %.3f s\n", s.name.c_str(), n,
                static_cast<unsigned long long>(s.seed), s.duration_s);
    if (o.timeline_max > 0)
        std::printf("\n     time s  event\n");
    run.start();

    // Virtual time is kept in nanoseconds, so 2.5 s becomes 2500000000.
    const sim::Time end = static_cast<sim::Time>(s.duration_s * 1e9);
    std::set<Send> sends;
    // A periodic flow starts with count 0 at start_ms. Each fixed time of a flow is its own entry
    // and is never rescheduled.
    for (uint32_t f = 0; f < s.traffic.size(); ++f) {
        const sim::Flow &fl = s.traffic[f];
        if (fl.period_ms > 0)
            sends.insert(Send{fl.start_ms * 1000000ull, f, 0});
        for (uint32_t t : fl.times_ms)
            sends.insert(Send{t * 1000000ull, f, UINT32_MAX});
    }
    const bool tty = o.progress && isatty(STDERR_FILENO);
    auto last_progress = real_start;
    bool progress_shown = false;
    uint32_t serial = 0;
    if (o.realtime)
        outside.start_clock();
    const sim::Time slice = 50000000ull; /* 50 ms of virtual time between checks */
    // Each pass advances to the earliest of the end, now plus 50 ms, the next send and the
    // scenario's next due time. Example: at 1.00 s, with a send due at 1.02 s and the run due at
    // 1.10 s, it runs until 1.02 s.
    while (!g_stop && runner.now() < end) {
        sim::Time next = std::min(end, runner.now() + slice);
        if (!sends.empty())
            next = std::min(next, sends.begin()->at);
        // A due time already past is raised to now, so next never moves back; the run then steps
        // without advancing the clock.
        next = std::min(next, std::max(runner.now(), run.next_due()));
        if (o.realtime) {
            // In real time, waits until the wall clock reaches next; a signal during the wait
            // leaves at once, before the nodes run.
            outside.pace(next, &g_stop);
            if (g_stop)
                break;
        }
        runner.run_until(next);
        run.step();
        // Every send due by now fires in time order, flow order breaking ties, before expire looks
        // at what is in flight.
        while (!sends.empty() && sends.begin()->at <= runner.now()) {
            const Send sd = *sends.begin();
            sends.erase(sends.begin());
            const sim::Flow &fl = s.traffic[sd.flow];
            // Reschedules only periodic sends. fl.count 0 means without end; otherwise it stops
            // after fl.count sends. With count 3, indexes 0, 1 and 2 are sent, and after 2 the
            // test 3 < 3 fails.
            if (sd.count != UINT32_MAX && (fl.count == 0 || sd.count + 1 < fl.count))
                sends.insert(Send{sd.at + fl.period_ms * 1000000ull, sd.flow, sd.count + 1});
            Message m;
            m.serial = ++serial;
            m.sent_at = runner.now();
            m.from = fl.from;
            m.to = fl.to;
            m.size = fl.size;
            // The payload is the opcode, the serial least significant byte first, then filler
            // where byte b holds b, so received can read the serial back.
            std::vector<uint8_t> payload(fl.size, 0);
            std::memcpy(payload.data(), MSG_OPCODE, 3);
            for (int b = 0; b < 4; ++b)
                payload[3 + b] = static_cast<uint8_t>(m.serial >> (8 * b));
            for (size_t b = 7; b < payload.size(); ++b)
                payload[b] = static_cast<uint8_t>(b);
            // run.send may change the destination (for example, for a flow that publishes), so
            // m.to and the expected count follow the address it returns.
            uint16_t dst = fl.to;
            const int cause = run.send(fl, payload, dst);
            m.to = dst;
            m.expected = run.receivers(fl.from, dst);
            // A refused send uses up its serial but never enters flight, so it adds nothing to
            // expected or lost.
            if (cause != 0) {
                rep.send_failed++;
                rep.line("%11.3f  not sent   #%u from node%u: cause %d\n", m.sent_at / 1e9, m.serial,
                         fl.from, cause);
                continue;
            }
            rep.sent++;
            rep.expected += m.expected;
            rep.line("%11.3f  sent       #%u node%u (0x%04x) -> 0x%04x, %u octets, %s%s\n",
                     m.sent_at / 1e9, m.serial, fl.from, s.nodes[fl.from].address, dst, fl.size,
                     fl.size > 11 ? "segmented" : "unsegmented", fl.publish ? ", published" : "");
            rep.flight.emplace(m.serial, std::move(m));
        }
        rep.expire(runner.now(), false);
        if (tty) {
            const auto now = std::chrono::steady_clock::now();
            const double real = std::chrono::duration<double>(now - real_start).count();
            // Drawn only after one real second, and at most every 500 ms. The leading \r
            // overwrites the previous line, and the line is cleared after the loop.
            if (real > 1.0 && now - last_progress > std::chrono::milliseconds(500)) {
                last_progress = now;
                progress_shown = true;
                const double virt = runner.now() / 1e9;
                std::fprintf(stderr, "\rvirtual %.1f / %.1f s, real %.1f s, %.1fx real time   ", virt,
                             s.duration_s, real, virt / real);
            }
        }
    }
    if (progress_shown)
        std::fprintf(stderr, "\r%70s\r", "");
    const bool stopped = g_stop != 0;
    // The default handlers come back here, so a second Ctrl-C while the summary and files are
    // written ends the process.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Everything still in flight is closed now, so the loss counts cover messages younger than 10
    // s at the end.
    rep.expire(runner.now(), true);
    const double virt_s = runner.now() / 1e9;
    const double real_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();

    /* ---- summary ---- */
    if (stopped)
        std::printf("\nstopped at %.3f s of %.3f s: the summary covers what ran\n", virt_s, s.duration_s);
    std::printf("\nmessages: %llu sent (%llu not sent), %llu of %llu receptions delivered (%.1f %%), %llu lost\n",
                static_cast<unsigned long long>(rep.sent), static_cast<unsigned long long>(rep.send_failed),
                static_cast<unsigned long long>(rep.delivered), static_cast<unsigned long long>(rep.expected),
                rep.expected ? 100.0 * rep.delivered / rep.expected : 0.0,
                static_cast<unsigned long long>(rep.lost));
    std::printf("latency ms: p50 %.1f, p90 %.1f, p99 %.1f, max %.1f\n", rep.latency.percentile(50),
                rep.latency.percentile(90), rep.latency.percentile(99), rep.latency.max_ms);
    std::printf("hops:");
    for (const auto &h : rep.hops)
        std::printf(" %u: %llu", h.first, static_cast<unsigned long long>(h.second));
    const sim::ScenarioRun::Counts &sc = run.counts();
    // The provisioning and configuration lines appear only when the scenario used those features.
    if (s.provisioning.on)
        std::printf("\nprovisioning: %u of %zu devices provisioned (%u failed), time per device: "
                    "mean %.3f s, max %.3f s",
                    sc.provisioned, s.provisioning.devices.size(), sc.prov_failed,
                    sc.prov_ms_mean() / 1e3, sc.prov_ms_max / 1e3);
    if (!s.events.empty() || s.configuration.over_air || sc.friendships > 0)
        std::printf("\nconfigured over the air: %u nodes (%u not, %u requests sent); friendships "
                    "established: %u; power cycles: %u",
                    sc.configured, sc.not_configured, sc.cfg_requests, sc.friendships,
                    sc.power_cycles);
    std::printf("\n\nnode  device address     mesh    sent  relayed  air PDUs  airtime ms  duty %%  collisions\n");
    for (uint32_t i = 0; i < n; ++i) {
        const sim::NodeAirStats &a = medium.node_stats(i);
        const sim_mesh_stats_t st = runner.mesh_stats(i);
        std::printf("%-4u  %s  0x%04x  %4llu  %7llu  %8llu  %10.2f  %6.3f  %10llu\n", i,
                    addr_text(runner.address(i)).c_str(), s.nodes[i].address,
                    static_cast<unsigned long long>(st.net_tx),
                    static_cast<unsigned long long>(st.relayed),
                    static_cast<unsigned long long>(a.pdus), a.airtime_ns / 1e6,
                    virt_s > 0 ? 100.0 * a.airtime_ns / 1e9 / virt_s : 0.0,
                    static_cast<unsigned long long>(a.collisions));
    }
    const sim::MediumStats &ms = medium.stats();
    std::printf("\nsimulated %.3f s in %.3f s real; advertising events %llu, PDUs %llu, receptions %llu, "
                "collisions %llu (captured %llu), lost on links %llu\n",
                virt_s, real_s, static_cast<unsigned long long>(ms.events),
                static_cast<unsigned long long>(ms.pdus), static_cast<unsigned long long>(ms.deliveries),
                static_cast<unsigned long long>(ms.collisions), static_cast<unsigned long long>(ms.captured),
                static_cast<unsigned long long>(ms.lost));

    if (outside.is_open())
        std::printf("outside radio: %llu datagrams put on air, %llu reports sent out, %llu refused, %llu programs\n",
                    static_cast<unsigned long long>(outside.stats().datagrams_in),
                    static_cast<unsigned long long>(outside.stats().datagrams_out),
                    static_cast<unsigned long long>(outside.stats().refused),
                    static_cast<unsigned long long>(outside.stats().peers));

    // A write failure sets 3 but does not stop the rest: the capture, keys, JSON and logs are each
    // still attempted.
    int status = 0;
    if (!o.pcap.empty()) {
        // The keys file is written only after the capture closed without error.
        if (!runner.close_capture()) {
            std::fprintf(stderr, "meshsim: cannot write the capture %s\n", o.pcap.c_str());
            status = 3;
        } else if (!runner.write_keys_file(o.pcap)) {
            std::fprintf(stderr, "meshsim: cannot write the keys file %s.keys\n", o.pcap.c_str());
            status = 3;
        } else {
            std::printf("capture: %s (keys: %s.keys)\n", o.pcap.c_str(), o.pcap.c_str());
            std::printf("decode:  %s\n", runner.tshark_command(o.pcap).c_str());
        }
    }
    if (!o.json.empty() && !write_json(o.json, s, rep, runner, run.counts(), virt_s, real_s, stopped)) {
        std::fprintf(stderr, "meshsim: cannot write the summary %s\n", o.json.c_str());
        status = 3;
    }
    // The number of heap blocks the nodes still held is only a warning and does not change the
    // exit status.
    const size_t leaked = runner.stop();
    if (leaked != 0)
        std::printf("warning: nodes kept %zu heap blocks at stop\n", leaked);
    if (!o.log_dir.empty()) {
        // The device logs are closed after the nodes stopped, so the logs include what they wrote
        // while stopping.
        if (!runner.close_logs()) {
            std::fprintf(stderr, "meshsim: cannot write the device logs in %s\n", o.log_dir.c_str());
            status = 3;
        } else {
            std::printf("device logs: %s/node0.log ... node%u.log\n", o.log_dir.c_str(), n - 1);
        }
    }
    // Checked last, so output lost on a full disk or a closed pipe still gives status 3.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "meshsim: cannot write the standard output\n");
        status = 3;
    }
    return status;
}
