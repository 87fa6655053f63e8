/*
 * Turns a JSON scenario file into a Scenario for the simulator, checking each member's type and
 * range and keeping the first failure as "file: member: reason". It also supplies a built-in
 * scenario, lookups into it and the radio link test. load_scenario reads the file and passes the
 * text to parse_scenario, which walks the sections in a fixed order: nodes, radio, keys,
 * provisioning, configuration, the merge of those two, traffic, then events. Later sections name
 * nodes by index or by "first", "middle" and "last", and these are resolved against the node list
 * already read. Members a file leaves out keep whatever the Scenario held before.
 */
#include "scenario.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace sim {
namespace {

/* The Mesh Profile's sample NetKey and AppKey (chapter 8.3). */
const uint8_t SAMPLE_NET_KEY[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                                    0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t SAMPLE_APP_KEY[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                                    0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

/* Nodes one configuring node can configure over the air. */
constexpr size_t CONFIGURED_MAX = 15;

// Formats a bound for error messages. A whole number below 1e15 prints with %.0f and fits the
// 32-byte buffer; anything else goes through %g, so 0.1 prints "0.1" and 10000 prints "10000".
std::string num_text(double v)
{
    char b[32];
    /* Whole numbers in full: "86400000", not "8.64e+07". */
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(b, sizeof(b), "%.0f", v);
    else
        std::snprintf(b, sizeof(b), "%g", v);
    return b;
}

/* Reads members of one object; the first failure is kept with the member's path. */
struct Reader {
    // Every getter returns true when its member is absent and leaves the output untouched, so
    // defaults are whatever the caller stored beforehand. On a bad value it returns false through
    // fail, so checks chain with && and ||.
    const std::string &file;
    std::string &error;

    // Only the first failure is written; later calls leave error alone, so the message names the
    // member that stopped parsing. It always returns false, so a caller can write "return
    // fail(...)".
    bool fail(const std::string &member, const std::string &reason)
    {
        if (error.empty())
            error = file + ": " + member + ": " + reason;
        return false;
    }

    // Rejects any member whose name is not in names, so a misspelt key fails instead of being
    // ignored. The path is prefixed: "nodes[2]." plus "colour" gives "nodes[2].colour: unknown
    // member".
    bool known(const cJSON *obj, const std::string &path, std::initializer_list<const char *> names)
    {
        for (const cJSON *m = obj->child; m != nullptr; m = m->next) {
            bool ok = false;
            for (const char *n : names)
                ok = ok || std::string(n) == m->string;
            if (!ok)
                return fail(path + m->string, "unknown member");
        }
        return true;
    }

    bool number(const cJSON *obj, const std::string &path, const char *name, double lo, double hi,
                double &out)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
        if (v == nullptr)
            return true;
        // isfinite is tested so that NaN or infinity cannot slip past the comparisons; lo and hi
        // are both inclusive.
        if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < lo ||
            v->valuedouble > hi)
            return fail(path + name, "must be a number from " + num_text(lo) + " to " + num_text(hi));
        out = v->valuedouble;
        return true;
    }

    template <typename T>
    bool integer(const cJSON *obj, const std::string &path, const char *name, double lo, double hi,
                 T &out)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
        if (v == nullptr)
            return true;
        // A value with a fraction, such as 2.5, fails the floor test. NaN fails it too, because
        // NaN never equals itself, and an infinite value fails the hi bound. The range check runs
        // before the cast, so out only ever receives a value inside [lo, hi].
        if (!cJSON_IsNumber(v) || v->valuedouble != std::floor(v->valuedouble) ||
            v->valuedouble < lo || v->valuedouble > hi)
            return fail(path + name,
                        "must be a whole number from " + num_text(lo) + " to " + num_text(hi));
        out = static_cast<T>(v->valuedouble);
        return true;
    }

    bool boolean(const cJSON *obj, const std::string &path, const char *name, bool &out)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
        if (v == nullptr)
            return true;
        if (!cJSON_IsBool(v))
            return fail(path + name, "must be true or false");
        out = cJSON_IsTrue(v);
        return true;
    }

    // Reads a 128-bit key from exactly 32 hex characters, two per byte, with the first pair
    // becoming out[0]. Nothing is written when the member is absent.
    bool key(const cJSON *obj, const std::string &path, const char *name, uint8_t out[16])
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
        if (v == nullptr)
            return true;
        const char *s = cJSON_GetStringValue(v);
        if (s == nullptr || std::string(s).size() != 32)
            return fail(path + name, "must be a string of 32 hexadecimal digits");
        for (int i = 0; i < 16; ++i) {
            unsigned b = 0;
            // On its own, %2x would skip leading spaces or take a sign, so both characters are
            // also tested with isxdigit; a pair such as "+f" or " f" is refused. When a later pair
            // fails, out already holds the bytes parsed before it.
            if (std::sscanf(s + 2 * i, "%2x", &b) != 1 || !std::isxdigit(s[2 * i]) ||
                !std::isxdigit(s[2 * i + 1]))
                return fail(path + name, "must be a string of 32 hexadecimal digits");
            out[i] = static_cast<uint8_t>(b);
        }
        return true;
    }
};

// Accepts either an object that generates a layout or an explicit list of nodes. In the object
// form, count defaults to the current node count, so {"layout": "grid"} re-lays the existing
// number of nodes. lay_out then replaces every node, and the single relay flag is applied to all
// of them. In the list form, each entry becomes one node, in order.
bool read_nodes(Reader &r, const cJSON *nodes, Scenario &s)
{
    if (cJSON_IsObject(nodes)) {
        if (!r.known(nodes, "nodes.", {"count", "layout", "spacing", "relay"}))
            return false;
        // Example: with the built-in nine nodes and no "count", the layout keeps nine nodes.
        uint32_t count = static_cast<uint32_t>(s.nodes.size());
        double spacing = 10.0;
        bool relay = true;
        std::string layout = "line";
        const cJSON *l = cJSON_GetObjectItemCaseSensitive(nodes, "layout");
        if (l != nullptr) {
            const char *v = cJSON_GetStringValue(l);
            if (v == nullptr || (std::string(v) != "line" && std::string(v) != "grid"))
                return r.fail("nodes.layout", "must be \"line\" or \"grid\"");
            layout = v;
        }
        if (!r.integer(nodes, "nodes.", "count", 1, 10000, count) ||
            !r.number(nodes, "nodes.", "spacing", 0.1, 10000, spacing) ||
            !r.boolean(nodes, "nodes.", "relay", relay))
            return false;
        // lay_out rebuilds the whole list, so roles set on earlier nodes are gone; every node gets
        // the ScenarioNode defaults plus the relay flag below.
        lay_out(s, count, layout, spacing);
        for (ScenarioNode &n : s.nodes)
            n.relay = relay;
        return true;
    }
    if (!cJSON_IsArray(nodes))
        return r.fail("nodes", "must be an object (count, layout, spacing) or a list of nodes");
    const int n = cJSON_GetArraySize(nodes);
    // Uses the same 1 to 10000 bound as the object form's count.
    if (n < 1 || n > 10000)
        return r.fail("nodes", "must list 1 to 10000 nodes");
    // The list replaces the nodes entirely; addrs collects each node's address so that a repeated
    // one is refused.
    s.nodes.clear();
    std::set<uint16_t> addrs;
    for (int i = 0; i < n; ++i) {
        const cJSON *e = cJSON_GetArrayItem(nodes, i);
        const std::string path = "nodes[" + std::to_string(i) + "].";
        if (!cJSON_IsObject(e))
            return r.fail(path.substr(0, path.size() - 1), "must be an object");
        ScenarioNode node;
        // The default address is 1 + index, and an explicit one must lie in 0x0001..0x7FFF.
        // Example: [{"address": 2}, {}] fails on nodes[1].address, because the second node's
        // default is also 0x0002.
        node.address = static_cast<uint16_t>(0x0001 + i);
        std::string role = "relay";
        if (!r.known(e, path, {"x", "y", "role", "address", "relay"}) ||
            !r.number(e, path, "x", -1e6, 1e6, node.x) ||
            !r.number(e, path, "y", -1e6, 1e6, node.y) ||
            !r.integer(e, path, "address", 0x0001, 0x7FFF, node.address))
            return false;
        const cJSON *ro = cJSON_GetObjectItemCaseSensitive(e, "role");
        if (ro != nullptr) {
            const char *v = cJSON_GetStringValue(ro);
            role = v != nullptr ? v : "";
            if (role != "relay" && role != "node" && role != "friend" && role != "lpn" &&
                role != "provisioner")
                return r.fail(path + "role", "must be \"relay\", \"node\", \"friend\", "
                                             "\"lpn\" or \"provisioner\"");
        }
        // Any role not matched by the first four tests falls through to lpn; the check above has
        // already limited role to "lpn" at that point.
        node.role = role == "relay"         ? Role::relay
                    : role == "node"        ? Role::node
                    : role == "friend"      ? Role::friend_node
                    : role == "provisioner" ? Role::provisioner
                                            : Role::lpn;
        /* A friend relays unless told otherwise, and so does a provisioner; a low power
         * node sleeps and relays nothing. */
        node.relay = node.role == Role::relay || node.role == Role::friend_node ||
                     node.role == Role::provisioner;
        const cJSON *relay = cJSON_GetObjectItemCaseSensitive(e, "relay");
        // An explicit "relay" is accepted only for a friend, the one role whose relaying may be
        // turned off. It is read after the role default is set, so it overrides that default.
        if (relay != nullptr && node.role != Role::friend_node)
            return r.fail(path + "relay", "is set by the role; only a friend may leave relaying out");
        if (!r.boolean(e, path, "relay", node.relay))
            return false;
        // set::insert reports .second as false for an address already seen.
        if (!addrs.insert(node.address).second)
            return r.fail(path + "address", "is already another node's");
        s.nodes.push_back(node);
    }
    return true;
}

/* A group address written "0xC001"; false when v is not such a string. */
bool group_text(const cJSON *v, uint16_t &out)
{
    // A string with the prefix but bad digits, or with a value above 0xFFFF, returns true with 0.
    // The caller's group range check then refuses it as a group, instead of trying it as a node
    // reference. Example: "0xC0G1" stops at G and gives 0.
    const char *t = cJSON_GetStringValue(v);
    if (t == nullptr || (std::strncmp(t, "0x", 2) != 0 && std::strncmp(t, "0X", 2) != 0))
        return false;
    char *end = nullptr;
    const unsigned long a = std::strtoul(t + 2, &end, 16);
    if (end == t + 2 || *end != '\0' || a > 0xFFFF) {
        out = 0; /* refused by the range check */
        return true;
    }
    out = static_cast<uint16_t>(a);
    return true;
}

// Turns a node reference into a list index and its unicast address. It accepts a whole number from
// 0 to n-1, "first" (0), "last" (n-1) or "middle" (n/2, so index 4 of both 8 and 9 nodes). With
// allow_all it also accepts "all", which sets addr to 0xFFFF and leaves index as it was.
bool resolve_node(Reader &r, const cJSON *v, const std::string &member, const Scenario &s,
                  bool allow_all, uint32_t &index, uint16_t &addr)
{
    const uint32_t n = static_cast<uint32_t>(s.nodes.size());
    if (cJSON_IsString(v)) {
        const std::string t = v->valuestring;
        if (t == "all" && allow_all) {
            addr = 0xFFFF;
            return true;
        }
        if (t == "first" || t == "last" || t == "middle") {
            index = t == "first" ? 0 : t == "last" ? n - 1 : n / 2;
            addr = s.nodes[index].address;
            return true;
        }
    } else if (cJSON_IsNumber(v) && v->valuedouble == std::floor(v->valuedouble) &&
               v->valuedouble >= 0 && v->valuedouble < n) {
        index = static_cast<uint32_t>(v->valuedouble);
        addr = s.nodes[index].address;
        return true;
    }
    return r.fail(member, "must be a node number from 0 to " + std::to_string(n - 1) +
                              ", \"first\", \"middle\" or \"last\"" +
                              (allow_all ? std::string(", or \"all\"") : std::string()));
}

// Replaces the flow list with the file's flows. A flow needs a sender. Its destination is either
// the sender's publication ("publish" with no "to"), a group address string, or a node reference
// or "all".
bool read_traffic(Reader &r, const cJSON *t, Scenario &s)
{
    if (!cJSON_IsArray(t))
        return r.fail("traffic", "must be a list of flows");
    s.traffic.clear();
    for (int i = 0; i < cJSON_GetArraySize(t); ++i) {
        const cJSON *e = cJSON_GetArrayItem(t, i);
        const std::string path = "traffic[" + std::to_string(i) + "].";
        if (!cJSON_IsObject(e))
            return r.fail(path.substr(0, path.size() - 1), "must be an object");
        Flow f;
        uint16_t unused = 0;
        uint32_t to_index = 0;
        if (!r.known(e, path, {"from", "to", "size", "segmented", "period_ms", "start_ms", "count",
                               "times_ms", "publish"}) ||
            !r.boolean(e, path, "publish", f.publish))
            return false;
        const cJSON *from = cJSON_GetObjectItemCaseSensitive(e, "from");
        const cJSON *to = cJSON_GetObjectItemCaseSensitive(e, "to");
        if (from == nullptr)
            return r.fail(path + "from", "is missing");
        if (to == nullptr && !f.publish)
            return r.fail(path + "to", "is missing");
        if (to != nullptr && f.publish)
            return r.fail(path + "to", "is the publication's address with \"publish\": leave it out");
        if (!resolve_node(r, from, path + "from", s, false, f.from, unused))
            return false;
        // UINT32_MAX marks "no node index" and stays in place for publications, groups and "all",
        // so the self-send test below matches only when "to" named a node.
        to_index = UINT32_MAX;
        if (f.publish) {
            // A published flow takes its destination from the node's publication; parse_scenario
            // checks later that the sender has one.
            f.to = 0;
        } else if (group_text(to, f.to)) {
            if (f.to < 0xC000 || f.to >= 0xFF00)
                return r.fail(path + "to", "must be a group address from 0xC000 to 0xFEFF");
        } else if (!resolve_node(r, to, path + "to", s, true, to_index, f.to)) {
            // resolve_node has already stored its narrower message. Clearing it lets the fuller
            // message, which also offers group addresses, take its place under the first-failure
            // rule.
            r.error.clear();
            return r.fail(path + "to", "must be a node number from 0 to " +
                                           std::to_string(s.nodes.size() - 1) +
                                           ", \"first\", \"middle\", \"last\", \"all\" or "
                                           "a group address (\"0xC001\")");
        }
        bool segmented = false;
        // Notes whether "segmented" was written, because boolean() leaves false when it is absent,
        // and the size check below must apply only to an explicit value.
        const bool has_seg = cJSON_GetObjectItemCaseSensitive(e, "segmented") != nullptr;
        if (!r.boolean(e, path, "segmented", segmented))
            return false;
        // The default size follows segmented: 24 when segmented, 8 otherwise, and an explicit size
        // overrides it. With "segmented": true and "size": 10 the check below fails; without
        // "segmented", any size from 7 to 380 passes.
        f.size = segmented ? 24 : 8;
        if (!r.integer(e, path, "size", 7, 380, f.size) ||
            !r.integer(e, path, "period_ms", 0, 3600000, f.period_ms) ||
            !r.integer(e, path, "start_ms", 0, 86400000, f.start_ms) ||
            !r.integer(e, path, "count", 0, 1000000, f.count))
            return false;
        if (has_seg && segmented != (f.size > 11))
            return r.fail(path + "size", segmented ? "must be 12 or more for a segmented flow"
                                                   : "must be 11 or less for an unsegmented flow");
        const cJSON *times = cJSON_GetObjectItemCaseSensitive(e, "times_ms");
        if (times != nullptr) {
            if (!cJSON_IsArray(times))
                return r.fail(path + "times_ms", "must be a list of times in ms");
            for (int k = 0; k < cJSON_GetArraySize(times); ++k) {
                const cJSON *v = cJSON_GetArrayItem(times, k);
                // Each time is checked by hand, with the same whole-number rule as
                // Reader::integer, so the message can name the element, as in "times_ms[3]".
                if (!cJSON_IsNumber(v) || v->valuedouble < 0 || v->valuedouble > 86400000 ||
                    v->valuedouble != std::floor(v->valuedouble))
                    return r.fail(path + "times_ms[" + std::to_string(k) + "]",
                                  "must be a whole number from 0 to 86400000");
                f.times_ms.push_back(static_cast<uint32_t>(v->valuedouble));
            }
            // A times list switches off the periodic schedule unless period_ms was also written;
            // in that case the written period is kept.
            if (cJSON_GetObjectItemCaseSensitive(e, "period_ms") == nullptr)
                f.period_ms = 0;
        }
        // Catches a flow sent to its own sender by index, for example "from": 2, "to": 2.
        if (f.from == to_index && f.to != 0xFFFF)
            return r.fail(path + "to", "is the sending node itself");
        s.traffic.push_back(f);
    }
    return true;
}

// Replaces the event list. at_ms, type and node are required. Members that belong to another event
// type are refused rather than ignored, and the list is sorted by time at the end.
bool read_events(Reader &r, const cJSON *t, Scenario &s)
{
    if (!cJSON_IsArray(t))
        return r.fail("events", "must be a list of events");
    s.events.clear();
    for (int i = 0; i < cJSON_GetArraySize(t); ++i) {
        const cJSON *e = cJSON_GetArrayItem(t, i);
        const std::string path = "events[" + std::to_string(i) + "].";
        if (!cJSON_IsObject(e))
            return r.fail(path.substr(0, path.size() - 1), "must be an object");
        Event ev;
        uint16_t unused = 0;
        if (!r.known(e, path, {"at_ms", "type", "node", "phase", "step_ms", "off_ms", "net_key"}))
            return false;
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(e, "type");
        const cJSON *node = cJSON_GetObjectItemCaseSensitive(e, "node");
        // The presence of at_ms is tested here because integer() treats an absent member as
        // success; its value is read only after the node is resolved.
        if (cJSON_GetObjectItemCaseSensitive(e, "at_ms") == nullptr)
            return r.fail(path + "at_ms", "is missing");
        if (type == nullptr)
            return r.fail(path + "type", "is missing");
        const char *tv = cJSON_GetStringValue(type);
        const std::string ts = tv != nullptr ? tv : "";
        if (ts == "iv_update")
            ev.type = Event::iv_update;
        else if (ts == "key_refresh")
            ev.type = Event::key_refresh;
        else if (ts == "power_cycle")
            ev.type = Event::power_cycle;
        else if (ts == "down")
            ev.type = Event::down;
        else if (ts == "up")
            ev.type = Event::up;
        else
            return r.fail(path + "type", "must be \"iv_update\", \"key_refresh\", "
                                         "\"power_cycle\", \"down\" or \"up\"");
        if (node == nullptr)
            return r.fail(path + "node", "is missing");
        if (!resolve_node(r, node, path + "node", s, false, ev.node, unused) ||
            !r.integer(e, path, "at_ms", 0, 86400000, ev.at_ms))
            return false;
        const bool kr = ev.type == Event::key_refresh;
        // phase, step_ms and net_key are refused on every other type; off_ms is accepted only on
        // power_cycle.
        for (const char *only : {"phase", "step_ms", "net_key"})
            if (!kr && cJSON_GetObjectItemCaseSensitive(e, only) != nullptr)
                return r.fail(path + only, "belongs to a key_refresh event only");
        if (ev.type != Event::power_cycle && cJSON_GetObjectItemCaseSensitive(e, "off_ms") != nullptr)
            return r.fail(path + "off_ms", "belongs to a power_cycle event only");
        // has_key records whether a key was written, because key() leaves ev.net_key unchanged
        // when the member is absent.
        ev.has_key = cJSON_GetObjectItemCaseSensitive(e, "net_key") != nullptr;
        if (!r.integer(e, path, "phase", 1, 3, ev.phase) ||
            !r.integer(e, path, "step_ms", 100, 3600000, ev.step_ms) ||
            !r.integer(e, path, "off_ms", 0, 3600000, ev.off_ms) ||
            !r.key(e, path, "net_key", ev.net_key))
            return false;
        // net_key is refused together with phase 2 or 3; for example, {"type": "key_refresh",
        // "phase": 2, "net_key": ...} fails.
        if (ev.type == Event::key_refresh && ev.phase > 1 && ev.has_key)
            return r.fail(path + "net_key", "is given with phase 1 (or the whole procedure)");
        s.events.push_back(ev);
    }
    // stable_sort keeps file order among events with the same at_ms, so a "down" and an "up" both
    // at 5000 stay in the order written.
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const Event &a, const Event &b) { return a.at_ms < b.at_ms; });
    return true;
}

/* A list of node references ("all": every node but except). */
bool read_node_list(Reader &r, const cJSON *v, const std::string &member, const Scenario &s,
                    uint32_t except, std::vector<uint32_t> &out)
{
    // "all" expands to every index except except; with 5 nodes and except 0 that gives 1, 2, 3, 4.
    // A list is resolved entry by entry and refuses the configuring node and repeats. out is
    // cleared first, so a failure leaves a partial list.
    out.clear();
    if (cJSON_IsString(v) && std::string(v->valuestring) == "all") {
        for (uint32_t i = 0; i < s.nodes.size(); ++i)
            if (i != except)
                out.push_back(i);
        return true;
    }
    if (!cJSON_IsArray(v))
        return r.fail(member, "must be \"all\" or a list of nodes");
    std::set<uint32_t> seen;
    for (int i = 0; i < cJSON_GetArraySize(v); ++i) {
        uint32_t index = 0;
        uint16_t unused = 0;
        const std::string m = member + "[" + std::to_string(i) + "]";
        if (!resolve_node(r, cJSON_GetArrayItem(v, i), m, s, false, index, unused))
            return false;
        if (index == except)
            return r.fail(m, "is the configuring node itself");
        if (!seen.insert(index).second)
            return r.fail(m, "is listed twice");
        out.push_back(index);
    }
    return true;
}

/* Names of the output and input OOB actions, by their Mesh Profile numbers. */
const char *const OUTPUT_ACTIONS[] = {"blink", "beep", "vibrate", "numeric", "alphanumeric"};
// A stored action number is a position in one of these arrays: read_prov_device stores the matched
// position and method_text indexes back with it.
const char *const INPUT_ACTIONS[] = {"push", "twist", "numeric", "alphanumeric"};
/* Devices one provisioner can provision: it keeps their device keys beside its own. */
constexpr size_t PROVISIONED_MAX = 15;

// Fills d from one device entry. The node must not be the provisioner and must relay, unless it is
// a low power node. Members that belong to another bearer or method are refused. Output and input
// methods get an action, numeric by default, and a size, 4 by default and 1 to 8 when written.
bool read_prov_device(Reader &r, const cJSON *e, const std::string &path, Scenario &s,
                      ProvDevice &d)
{
    const std::string p = path + ".";
    if (!cJSON_IsObject(e))
        return r.fail(path, "must be an object");
    if (!r.known(e, p, {"node", "bearer", "mtu", "method", "action", "size", "static_oob"}))
        return false;
    const cJSON *node = cJSON_GetObjectItemCaseSensitive(e, "node");
    uint16_t unused = 0;
    if (node == nullptr)
        return r.fail(p + "node", "is missing");
    if (!resolve_node(r, node, p + "node", s, false, d.node, unused))
        return false;
    // d.node is an index resolve_node has checked against the node list, so this lookup stays in
    // range.
    const ScenarioNode &n = s.nodes[d.node];
    if (n.role == Role::provisioner)
        return r.fail(p + "node", "is the provisioner itself");
    /* The device's firmware relays once provisioned. */
    if (!n.relay && n.role != Role::lpn)
        return r.fail(p + "node", "relays once provisioned (its firmware's setting): give it the "
                                  "role \"relay\", \"friend\" or \"lpn\"");
    const cJSON *bearer = cJSON_GetObjectItemCaseSensitive(e, "bearer");
    if (bearer != nullptr) {
        const char *v = cJSON_GetStringValue(bearer);
        const std::string b = v != nullptr ? v : "";
        if (b != "pb-adv" && b != "pb-gatt")
            return r.fail(p + "bearer", "must be \"pb-adv\" or \"pb-gatt\"");
        d.bearer = b == "pb-gatt" ? ProvDevice::pb_gatt : ProvDevice::pb_adv;
    }
    /* The ATT_MTU the provisioner offers over the device's connection: from the least
     * ATT allows to the most an attribute value needs. */
    if (d.bearer != ProvDevice::pb_gatt && cJSON_GetObjectItemCaseSensitive(e, "mtu") != nullptr)
        return r.fail(p + "mtu", "belongs to the \"pb-gatt\" bearer only");
    // mtu can be present here only with pb-gatt, as checked above; when it is absent, d.mtu keeps
    // its prior value.
    if (!r.integer(e, p, "mtu", 23, 517, d.mtu))
        return false;
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(e, "method");
    if (method != nullptr) {
        const char *v = cJSON_GetStringValue(method);
        const std::string m = v != nullptr ? v : "";
        // The method numbers 0 to 3 stored here are what the checks below and method_text test.
        if (m == "none")
            d.method = 0;
        else if (m == "static")
            d.method = 1;
        else if (m == "output")
            d.method = 2;
        else if (m == "input")
            d.method = 3;
        else
            return r.fail(p + "method", "must be \"none\", \"static\", \"output\" or \"input\"");
    }
    const bool oob = d.method == 2 || d.method == 3;
    for (const char *only : {"action", "size"})
        if (!oob && cJSON_GetObjectItemCaseSensitive(e, only) != nullptr)
            return r.fail(p + only, "belongs to the \"output\" and \"input\" methods only");
    if (d.method != 1 && cJSON_GetObjectItemCaseSensitive(e, "static_oob") != nullptr)
        return r.fail(p + "static_oob", "belongs to the \"static\" method only");
    // has_static is true only for the static method with a key written; a static method without
    // one leaves it false.
    d.has_static = d.method == 1 && cJSON_GetObjectItemCaseSensitive(e, "static_oob") != nullptr;
    if (!r.key(e, p, "static_oob", d.static_oob))
        return false;
    if (!oob)
        return true;
    const char *const *names = d.method == 2 ? OUTPUT_ACTIONS : INPUT_ACTIONS;
    const size_t count = d.method == 2 ? 5 : 4;
    d.action = 2; /* numeric for both: index 3 of the output list, 2 of the input list */
    if (d.method == 2)
        d.action = 3;
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(e, "action");
    if (action != nullptr) {
        const char *v = cJSON_GetStringValue(action);
        size_t k = 0;
        // Matches the name by a linear search. A non-string action leaves v null and runs k up to
        // count, which gives the error. Example: the output method with "beep" gives k = 1.
        while (k < count && (v == nullptr || std::string(v) != names[k]))
            ++k;
        if (k == count) {
            std::string all;
            for (size_t i = 0; i < count; ++i)
                all += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + "\"" + names[i] + "\"";
            return r.fail(p + "action", "must be " + all);
        }
        d.action = static_cast<uint8_t>(k);
    }
    d.size = 4;
    return r.integer(e, p, "size", 1, 8, d.size);
}

// Resets provisioning, then requires exactly one node with the role provisioner, whose index
// becomes pv.by. The nodes must already be read. Between 1 and PROVISIONED_MAX devices are
// allowed, and each node may appear only once.
bool read_provisioning(Reader &r, const cJSON *c, Scenario &s)
{
    const std::string p = "provisioning.";
    if (!cJSON_IsObject(c))
        return r.fail("provisioning", "must be an object");
    if (!r.known(c, p, {"start_ms", "walk", "devices"}))
        return false;
    Provisioning &pv = s.provisioning;
    pv = Provisioning();
    pv.on = true;
    bool found = false;
    for (uint32_t i = 0; i < s.nodes.size(); ++i) {
        if (s.nodes[i].role != Role::provisioner)
            continue;
        if (found)
            return r.fail("nodes[" + std::to_string(i) + "].role",
                          "is a second provisioner: one provisioner provisions the devices");
        found = true;
        pv.by = i;
    }
    if (!found)
        return r.fail("provisioning", "needs a node with the role \"provisioner\"");
    if (!r.integer(c, p, "start_ms", 0, 86400000, pv.start_ms) ||
        !r.boolean(c, p, "walk", pv.walk))
        return false;
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(c, "devices");
    if (devices == nullptr)
        return r.fail(p + "devices", "is missing");
    if (!cJSON_IsArray(devices) || cJSON_GetArraySize(devices) < 1)
        return r.fail(p + "devices", "must be a list of devices");
    // A list above the cap is refused before any device is read, so its message comes first.
    if (static_cast<size_t>(cJSON_GetArraySize(devices)) > PROVISIONED_MAX)
        return r.fail(p + "devices", "lists more than " + std::to_string(PROVISIONED_MAX) +
                                         " devices (the provisioner keeps the device keys of " +
                                         std::to_string(PROVISIONED_MAX) + ")");
    for (int i = 0; i < cJSON_GetArraySize(devices); ++i) {
        ProvDevice d;
        const std::string path = p + "devices[" + std::to_string(i) + "]";
        if (!read_prov_device(r, cJSON_GetArrayItem(devices, i), path, s, d))
            return false;
        // prov_device_of searches s.provisioning.devices, which is pv itself, so it sees the
        // devices pushed on earlier iterations.
        if (prov_device_of(s, d.node) != nullptr)
            return r.fail(path + ".node", "is listed twice");
        pv.devices.push_back(d);
    }
    return true;
}

/* Provisioned devices are configured over the air by the provisioner, which holds their
 * device keys: it is the configuring node, and they are among the nodes it configures. */
bool merge_provisioning(Reader &r, Scenario &s)
{
    // Runs after read_provisioning and read_configuration. If no configuration section turned
    // over-air configuration on, the provisioner takes it over, starting at 0 with an empty list.
    // A written configuration must name the provisioner. Example: configuration nodes {6, 7} plus
    // devices 1 to 5 give 7 nodes.
    const Provisioning &pv = s.provisioning;
    if (!pv.on)
        return true;
    Configuration &cf = s.configuration;
    if (!cf.over_air) {
        cf.over_air = true;
        cf.by = pv.by;
        cf.start_ms = 0;
        cf.nodes.clear();
    } else if (cf.by != pv.by) {
        return r.fail("configuration.by", "must be the provisioner (node " + std::to_string(pv.by) +
                                              "): it holds the provisioned devices' keys");
    }
    for (const ProvDevice &d : pv.devices)
        if (std::find(cf.nodes.begin(), cf.nodes.end(), d.node) == cf.nodes.end())
            cf.nodes.push_back(d.node);
    // The cap is checked again because the devices added above can push a list that was within it
    // past it.
    if (cf.nodes.size() > CONFIGURED_MAX)
        return r.fail("configuration.nodes",
                      "lists more than " + std::to_string(CONFIGURED_MAX) +
                          " nodes with the provisioned devices (a configuring node keeps the "
                          "device keys of " + std::to_string(CONFIGURED_MAX) + ")");
    return true;
}

// Resets the configuration. It is over the air when "by" is given or provisioning is on. Without a
// configuring node, only subscriptions may be written. The node list defaults to every node but
// the configuring one; with provisioning on, it defaults to empty, and merge_provisioning adds the
// devices later.
bool read_configuration(Reader &r, const cJSON *c, Scenario &s)
{
    const std::string p = "configuration.";
    if (!cJSON_IsObject(c))
        return r.fail("configuration", "must be an object");
    if (!r.known(c, p, {"by", "start_ms", "nodes", "subscriptions", "publications"}))
        return false;
    Configuration &cf = s.configuration;
    cf = Configuration();
    uint16_t unused = 0;
    const cJSON *by = cJSON_GetObjectItemCaseSensitive(c, "by");
    /* With provisioning the provisioner configures: the devices it provisioned, and
     * the nodes listed here. */
    const bool provisioning = s.provisioning.on;
    cf.over_air = by != nullptr || provisioning;
    // The provisioner's index is the default configuring node. Without provisioning and without
    // "by", over_air is false and this value is not used below.
    cf.by = s.provisioning.by;
    if (by != nullptr && !resolve_node(r, by, p + "by", s, false, cf.by, unused))
        return false;
    if (!r.integer(c, p, "start_ms", 0, 86400000, cf.start_ms))
        return false;
    const cJSON *nodes = cJSON_GetObjectItemCaseSensitive(c, "nodes");
    if (!cf.over_air) {
        for (const char *only : {"start_ms", "nodes", "publications"})
            if (cJSON_GetObjectItemCaseSensitive(c, only) != nullptr)
                return r.fail(p + only, "needs a configuring node (configuration.by)");
    } else if (nodes != nullptr) {
        if (!read_node_list(r, nodes, p + "nodes", s, cf.by, cf.nodes))
            return false;
    } else if (!provisioning) {
        // Example: 6 nodes with "by": 2 and no list give 0, 1, 3, 4, 5.
        for (uint32_t i = 0; i < s.nodes.size(); ++i)
            if (i != cf.by)
                cf.nodes.push_back(i);
    }
    /* The configuring node keeps the device key of every node it configures. */
    if (cf.nodes.size() > CONFIGURED_MAX)
        return r.fail(p + "nodes", "lists more than " + std::to_string(CONFIGURED_MAX) +
                                       " nodes (a configuring node keeps the device keys of " +
                                       std::to_string(CONFIGURED_MAX) + ")");
    std::map<uint32_t, uint32_t> per_node;
    const cJSON *subs = cJSON_GetObjectItemCaseSensitive(c, "subscriptions");
    if (subs != nullptr && !cJSON_IsArray(subs))
        return r.fail(p + "subscriptions", "must be a list of {\"node\", \"group\"}");
    for (int i = 0; subs != nullptr && i < cJSON_GetArraySize(subs); ++i) {
        const cJSON *e = cJSON_GetArrayItem(subs, i);
        const std::string q = p + "subscriptions[" + std::to_string(i) + "].";
        if (!cJSON_IsObject(e))
            return r.fail(q.substr(0, q.size() - 1), "must be an object");
        Subscription sub;
        const cJSON *node = cJSON_GetObjectItemCaseSensitive(e, "node");
        const cJSON *group = cJSON_GetObjectItemCaseSensitive(e, "group");
        if (!r.known(e, q, {"node", "group"}))
            return false;
        if (node == nullptr)
            return r.fail(q + "node", "is missing");
        if (!resolve_node(r, node, q + "node", s, false, sub.node, unused))
            return false;
        // A missing or non-string group, or one outside 0xC000..0xFEFF, gets the same message; bad
        // digits arrive here as 0 from group_text.
        if (group == nullptr || !group_text(group, sub.group) || sub.group < 0xC000 ||
            sub.group >= 0xFF00)
            return r.fail(q + "group", "must be a group address from \"0xC000\" to \"0xFEFF\"");
        // per_node counts entries for each node. The count goes up before the repeat test, so a
        // repeated pair still counts toward the limit of 4.
        if (++per_node[sub.node] > 4)
            return r.fail(q + "node", "has more than 4 subscriptions");
        for (const Subscription &o : cf.subscriptions)
            if (o.node == sub.node && o.group == sub.group)
                return r.fail(q + "group", "is already the node's");
        cf.subscriptions.push_back(sub);
    }
    const cJSON *pubs = cJSON_GetObjectItemCaseSensitive(c, "publications");
    if (pubs != nullptr && !cJSON_IsArray(pubs))
        return r.fail(p + "publications", "must be a list of {\"node\", \"to\", \"ttl\"}");
    for (int i = 0; pubs != nullptr && i < cJSON_GetArraySize(pubs); ++i) {
        const cJSON *e = cJSON_GetArrayItem(pubs, i);
        const std::string q = p + "publications[" + std::to_string(i) + "].";
        if (!cJSON_IsObject(e))
            return r.fail(q.substr(0, q.size() - 1), "must be an object");
        Publication pub;
        uint32_t to_index = 0;
        const cJSON *node = cJSON_GetObjectItemCaseSensitive(e, "node");
        const cJSON *to = cJSON_GetObjectItemCaseSensitive(e, "to");
        if (!r.known(e, q, {"node", "to", "ttl"}))
            return false;
        if (node == nullptr)
            return r.fail(q + "node", "is missing");
        if (to == nullptr)
            return r.fail(q + "to", "is missing");
        if (!resolve_node(r, node, q + "node", s, false, pub.node, unused) ||
            !r.integer(e, q, "ttl", 0, 127, pub.ttl))
            return false;
        // A "to" written as a group string must lie in the group range. Anything else is tried as
        // a node reference or "all", which gives 0xFFFF; to_index is not used afterwards.
        if (group_text(to, pub.address)) {
            if (pub.address < 0xC000 || pub.address >= 0xFF00)
                return r.fail(q + "to", "must be a group address from 0xC000 to 0xFEFF");
        } else if (!resolve_node(r, to, q + "to", s, true, to_index, pub.address)) {
            return false;
        }
        // cf.nodes does not yet hold the provisioned devices, because merge_provisioning runs
        // later, so a device is accepted through prov_device_of instead.
        if (std::find(cf.nodes.begin(), cf.nodes.end(), pub.node) == cf.nodes.end() &&
            prov_device_of(s, pub.node) == nullptr)
            return r.fail(q + "node", "is not configured over the air (configuration.nodes)");
        // One publication per node, which matches publication_of returning the first match.
        for (const Publication &o : cf.publications)
            if (o.node == pub.node)
                return r.fail(q + "node", "has a publication already");
        cf.publications.push_back(pub);
    }
    return true;
}

}  // namespace

// Linear search. The pointer points into s.provisioning.devices and is valid only while that
// vector stays unchanged; it is null when node is not a device.
const ProvDevice *prov_device_of(const Scenario &s, uint32_t node)
{
    for (const ProvDevice &d : s.provisioning.devices)
        if (d.node == node)
            return &d;
    return nullptr;
}

// Example: method 2, action 3, size 6 gives "output OOB (numeric, 6)". The modulo keeps the action
// inside each array, and every method above 2 is shown as input.
std::string method_text(const ProvDevice &d)
{
    switch (d.method) {
    case 0:
        return "no OOB";
    case 1:
        return "static OOB";
    case 2:
        return std::string("output OOB (") + OUTPUT_ACTIONS[d.action % 5] + ", " +
               std::to_string(d.size) + ")";
    default:
        return std::string("input OOB (") + INPUT_ACTIONS[d.action % 4] + ", " +
               std::to_string(d.size) + ")";
    }
}

// Returns 0 when the node has no publication; parse_scenario relies on that 0 to refuse "publish"
// flows from such nodes.
uint16_t publication_of(const Scenario &s, uint32_t node)
{
    for (const Publication &p : s.configuration.publications)
        if (p.node == node)
            return p.address;
    return 0;
}

// Returns the node's groups in the order they were listed; the result is empty for a node with
// none.
std::vector<uint16_t> subscriptions_of(const Scenario &s, uint32_t node)
{
    std::vector<uint16_t> out;
    for (const Subscription &sub : s.configuration.subscriptions)
        if (sub.node == node)
            out.push_back(sub.group);
    return out;
}

// Replaces the node list with n default nodes. A line is n wide, so every y is 0. A grid is
// ceil(sqrt(n)) wide and filled row by row: n = 8 gives width 3, and node 7 lands at (spacing, 2 *
// spacing). Addresses run from 0x0001 to n.
void lay_out(Scenario &s, uint32_t n, const std::string &layout, double spacing)
{
    s.nodes.assign(n, ScenarioNode());
    const uint32_t w =
        layout == "grid" ? static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n)))) : n;
    for (uint32_t i = 0; i < n; ++i) {
        s.nodes[i].x = spacing * (i % w);
        s.nodes[i].y = spacing * (i / w);
        s.nodes[i].address = static_cast<uint16_t>(0x0001 + i);
    }
}

// With fewer than 2 nodes there are no flows. Senders are list indexes, while destinations are
// addresses: the last node's, the first node's, and 0xFFFF for every node.
void default_traffic(Scenario &s)
{
    const uint32_t n = static_cast<uint32_t>(s.nodes.size());
    s.traffic.clear();
    if (n < 2)
        return;
    Flow a; /* end to end, unsegmented */
    a.from = 0;
    a.to = s.nodes.back().address;
    a.size = 8;
    a.period_ms = 1000;
    a.start_ms = 500;
    Flow b; /* back, segmented */
    b.from = n - 1;
    b.to = s.nodes.front().address;
    b.size = 24;
    b.period_ms = 2000;
    b.start_ms = 1200;
    Flow c; /* from the middle to every node */
    c.from = n / 2;
    c.to = 0xFFFF;
    c.size = 8;
    c.period_ms = 3000;
    c.start_ms = 2100;
    s.traffic = {a, b, c};
}

// Builds the scenario used when no file overrides it. lay_out puts node 7 at x = 70, so the low
// power node at x = 90 is 20 m past it.
Scenario default_scenario()
{
    Scenario s;
    std::copy(SAMPLE_NET_KEY, SAMPLE_NET_KEY + 16, s.net_key);
    std::copy(SAMPLE_APP_KEY, SAMPLE_APP_KEY + 16, s.app_key);
    s.duration_s = 47.5;
    /* Eight nodes in a line; node 0 at its head is the provisioner, node 7 at its end a
     * friend (relaying nothing, as nothing lies beyond it), and a low power node sleeps
     * past it, out of reach of the others. */
    lay_out(s, 8, "line", 10.0);
    s.nodes[0].role = Role::provisioner;
    s.nodes[7].role = Role::friend_node;
    s.nodes[7].relay = false;
    ScenarioNode lpn;
    lpn.x = 90.0;
    lpn.y = 0.0;
    // 0x0009 follows the addresses 1 to 8 that lay_out gave the line.
    lpn.address = 0x0009;
    lpn.role = Role::lpn;
    lpn.relay = false;
    s.nodes.push_back(lpn);

    /* Node 0 is carried along the line and provisions nodes 1 to 4 over PB-ADV, each with
     * another authentication method, then connects to node 5 and provisions it over
     * PB-GATT (it becomes a proxy node); nodes 6, 7 and 8 start provisioned. */
    Provisioning &pv = s.provisioning;
    pv.on = true;
    pv.by = 0;
    pv.start_ms = 500;
    pv.walk = true;
    auto device = [](uint32_t node, uint8_t method, uint8_t action, uint8_t size) {
        ProvDevice d;
        d.node = node;
        d.method = method;
        d.action = action;
        d.size = size;
        return d;
    };
    // Read through the action arrays: node 3 uses output numeric with size 6, node 4 input numeric
    // with size 4, and node 5 output blink with size 2. Nodes 1 and 2 use no OOB and static OOB.
    pv.devices = {device(1, 0, 0, 0), device(2, 1, 0, 0), device(3, 2, 3, 6),
                  device(4, 3, 2, 4), device(5, 2, 0, 2)};
    pv.devices[4].bearer = ProvDevice::pb_gatt;

    /* Then it configures them over the air: node 2 publishes to group 0xC001, nodes 4
     * and 5 subscribe to it; so does the low power node, given its key directly. */
    Configuration &c = s.configuration;
    c.over_air = true;
    c.by = 0;
    c.start_ms = 0;
    c.nodes = {1, 2, 3, 4, 5};
    c.subscriptions = {{4, 0xC001}, {5, 0xC001}, {8, 0xC001}};
    c.publications = {{2, 0xC001, 0}};

    /* The story starts once the devices are configured (about 10 s); every flow ends some
     * seconds before the run, so that nothing is still on its way. */
    constexpr uint32_t T = 11000;
    auto flow = [](uint32_t from, uint16_t to, uint16_t size, uint32_t period, uint32_t start,
                   uint32_t count) {
        Flow f;
        f.from = from;
        f.to = to;
        f.size = size;
        f.period_ms = period;
        f.start_ms = T + start;
        f.count = count;
        return f;
    };
    s.traffic = {
        flow(0, 0x0008, 8, 2000, 500, 16),   /* across the relays, unsegmented */
        flow(6, 0x0001, 24, 2000, 1200, 16), /* back, segmented */
        flow(0, 0x0009, 8, 2000, 2300, 15),  /* to the low power node, through its friend */
    };
    Flow pub = flow(2, 0, 8, 3000, 6100, 9); /* published to the group */
    pub.publish = true;
    s.traffic.push_back(pub);

    auto event = [](uint32_t at_ms, Event::Type type, uint32_t node) {
        Event e;
        e.at_ms = T + at_ms;
        e.type = type;
        e.node = node;
        return e;
    };
    /* A provisioned device is power-cycled: it comes back from what provisioning and
     * configuration stored. */
    s.events = {event(8000, Event::iv_update, 3), event(11000, Event::power_cycle, 4),
                event(14000, Event::iv_update, 3), event(18000, Event::key_refresh, 0)};
    s.events[1].off_ms = 1000;
    s.events[3].step_ms = 5000;
    return s;
}

// A log-distance model: transmit power minus the loss at 1 m minus 10 times exponent times
// log10(d). Distances under 1 m count as 1 m, which keeps the log defined at 0. Example: 0 dBm, 40
// dB, exponent 2 and d = 10 give -60 dBm.
double rssi_at(const Scenario &s, double d)
{
    return s.tx_power_dbm - (s.loss_at_1m_db + 10.0 * s.exponent * std::log10(d < 1.0 ? 1.0 : d));
}

// With the path loss model the link holds when the signal reaches the sensitivity; otherwise it
// holds up to and including range_m.
bool linked(const Scenario &s, double d)
{
    return s.path_loss_model ? rssi_at(s, d) >= s.sensitivity_dbm : d <= s.range_m;
}

// Fills s in place, so members the text leaves out keep their prior values, and returns false with
// error set at the first failure. Sections that name nodes come after nodes, and configuration
// comes after provisioning because it reads provisioning's state.
bool parse_scenario(const std::string &text, const std::string &file, Scenario &s,
                    std::string &error)
{
    error.clear();
    Reader r{file, error};
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        size_t off = at != nullptr && at >= text.c_str() ? static_cast<size_t>(at - text.c_str()) : 0;
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + off, '\n'));
        return r.fail("(document)", "not valid JSON near line " + std::to_string(line));
    }
    // r.fail returns false, so ok drops with the message set, and each later step runs only while
    // ok holds.
    bool ok = cJSON_IsObject(root) || r.fail("(document)", "must be a JSON object");
    ok = ok && r.known(root, "", {"name", "seed", "duration", "nodes", "radio", "keys", "traffic",
                                  "events", "configuration", "provisioning"});
    if (ok) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(root, "name");
        if (name != nullptr && !cJSON_IsString(name))
            ok = r.fail("name", "must be a string");
        else if (name != nullptr)
            s.name = name->valuestring;
    }
    // 9007199254740991 is 2^53 - 1, the largest whole number a double holds exactly, which matters
    // because cJSON stores every number as a double.
    ok = ok && r.integer(root, "", "seed", 0, 9007199254740991.0, s.seed) &&
         r.number(root, "", "duration", 0, 31536000, s.duration_s);
    const cJSON *nodes = cJSON_GetObjectItemCaseSensitive(root, "nodes");
    ok = ok && (nodes == nullptr || read_nodes(r, nodes, s));
    const cJSON *radio = cJSON_GetObjectItemCaseSensitive(root, "radio");
    if (ok && radio != nullptr) {
        const std::string p = "radio.";
        ok = (cJSON_IsObject(radio) || r.fail("radio", "must be an object")) &&
             r.known(radio, p, {"model", "range", "tx_power", "loss_at_1m", "exponent",
                                "sensitivity", "loss", "capture", "adv_delay_ms",
                                "channel_rotation", "random_addresses", "background_scan"});
        // The model is read only once radio has proved to be an object with known members.
        const cJSON *m = ok ? cJSON_GetObjectItemCaseSensitive(radio, "model") : nullptr;
        if (m != nullptr) {
            const char *v = cJSON_GetStringValue(m);
            if (v == nullptr || (std::string(v) != "range" && std::string(v) != "pathloss"))
                ok = r.fail("radio.model", "must be \"range\" or \"pathloss\"");
            else
                s.path_loss_model = std::string(v) == "pathloss";
        }
        ok = ok && r.number(radio, p, "range", 0.1, 1e6, s.range_m) &&
             r.number(radio, p, "tx_power", -40, 20, s.tx_power_dbm) &&
             r.number(radio, p, "loss_at_1m", 0, 100, s.loss_at_1m_db) &&
             r.number(radio, p, "exponent", 1, 6, s.exponent) &&
             r.number(radio, p, "sensitivity", -127, 0, s.sensitivity_dbm) &&
             r.number(radio, p, "loss", 0, 1, s.loss) &&
             r.integer(radio, p, "capture", 0, 60, s.capture_db) &&
             r.integer(radio, p, "adv_delay_ms", 0, 10, s.adv_delay_ms) &&
             r.boolean(radio, p, "channel_rotation", s.channel_rotation) &&
             r.boolean(radio, p, "random_addresses", s.random_addresses) &&
             r.boolean(radio, p, "background_scan", s.bg_scan);
    }
    const cJSON *keys = cJSON_GetObjectItemCaseSensitive(root, "keys");
    if (ok && keys != nullptr) {
        const std::string p = "keys.";
        ok = (cJSON_IsObject(keys) || r.fail("keys", "must be an object")) &&
             r.known(keys, p, {"net_key", "app_key", "iv_index", "ttl", "retransmit",
                               "retransmit_interval_ms", "beacon_interval_ms"}) &&
             r.integer(keys, p, "beacon_interval_ms", 0, 600000, s.beacon_interval_ms) &&
             r.key(keys, p, "net_key", s.net_key) && r.key(keys, p, "app_key", s.app_key) &&
             r.integer(keys, p, "iv_index", 0, 4294967295.0, s.iv_index) &&
             r.integer(keys, p, "ttl", 2, 127, s.ttl) &&
             r.integer(keys, p, "retransmit", 0, 7, s.retrans) &&
             r.integer(keys, p, "retransmit_interval_ms", 10, 320, s.retrans_interval_ms);
        // A retransmit interval of 25 is refused and 30 accepted; a beacon interval of 0 passes,
        // since 0 % 100 is 0.
        if (ok && s.retrans_interval_ms % 10 != 0)
            ok = r.fail("keys.retransmit_interval_ms", "must be a multiple of 10");
        if (ok && s.beacon_interval_ms % 100 != 0)
            ok = r.fail("keys.beacon_interval_ms", "must be a multiple of 100");
    }
    /* A new node list drops the built-in events and configuration with the built-in
     * nodes they refer to. */
    if (ok && nodes != nullptr) {
        // Runs after nodes but before provisioning and configuration, so sections written in the
        // file are read fresh onto the new list.
        s.events.clear();
        s.configuration = Configuration();
        s.provisioning = Provisioning();
    }
    const cJSON *prov = cJSON_GetObjectItemCaseSensitive(root, "provisioning");
    if (ok && prov != nullptr)
        ok = read_provisioning(r, prov, s);
    const cJSON *conf = cJSON_GetObjectItemCaseSensitive(root, "configuration");
    if (ok && conf != nullptr)
        ok = read_configuration(r, conf, s);
    // Runs even without a provisioning section; it returns at once when provisioning is off.
    ok = ok && merge_provisioning(r, s);
    const cJSON *traffic = cJSON_GetObjectItemCaseSensitive(root, "traffic");
    if (ok && traffic != nullptr)
        ok = read_traffic(r, traffic, s);
    else if (ok && nodes != nullptr)
        default_traffic(s); /* the built-in flows over the file's nodes */
    if (ok) {
        // This runs after configuration because publication_of reads configuration.publications.
        for (size_t i = 0; i < s.traffic.size() && ok; ++i)
            if (s.traffic[i].publish && publication_of(s, s.traffic[i].from) == 0)
                ok = r.fail("traffic[" + std::to_string(i) + "].publish",
                            "the sending node has no publication (configuration.publications)");
    }
    const cJSON *events = cJSON_GetObjectItemCaseSensitive(root, "events");
    // Events come last and resolve their nodes against the final list.
    if (ok && events != nullptr)
        ok = read_events(r, events, s);
    // Every path after a successful parse reaches this call; the name was already copied into
    // s.name.
    cJSON_Delete(root);
    return ok;
}

bool load_scenario(const std::string &path, Scenario &s, std::string &error)
{
    // Binary mode passes the bytes to the parser unchanged; bad() after the copy catches a read
    // that failed partway.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    // The path is the default name; a "name" member in the file replaces it.
    s.name = path;
    return parse_scenario(ss.str(), path, s, error);
}

}  // namespace sim
