/*
 * Simulated host stack: ATT server and client with the Bluetooth Mesh GATT services
 * (see host_bt_gatt.h for the database and the rules).
 */
#include <algorithm>
#include <map>

#include "bt_internal.h"
#include "host_bt_gatt.h"

namespace host_bt
{
namespace gatt
{
namespace
{

// Proposed to the peer in each MTU exchange until set_local_mtu changes it; the link MTU becomes
// the smaller of this and the peer's value.
constexpr uint16_t DEFAULT_LOCAL_MTU = 69;
constexpr uint8_t PROP_WRITE_WITHOUT_RESPONSE = 0x04;
constexpr uint8_t PROP_NOTIFY = 0x10;
// Opcode value that marks a link's LinkAtt as having no client request in flight; start_request
// refuses new requests while pending holds anything else.
constexpr uint8_t NO_REQUEST = 0;

// One row of the fixed local database: the service's handle range [start, end], the two
// characteristic value handles, the Data Out CCCD handle and the 16-bit UUIDs reported during
// discovery.
struct ServiceDef
{
    Service id;
    uint16_t uuid;
    uint16_t start;
    uint16_t end;
    uint16_t data_in;
    uint16_t data_out;
    uint16_t cccd;
    uint16_t uuid_in;
    uint16_t uuid_out;
};

// Indexed by the Service enum value, so the entry order must match Provisioning then Proxy; def()
// and the exposed and cccd arrays rely on that indexing. Each service's range ends at its CCCD
// handle.
constexpr ServiceDef SERVICES[] = {
    {Service::Provisioning, UUID_MESH_PROVISIONING_SERVICE, HANDLE_PROV_SERVICE,
     HANDLE_PROV_DATA_OUT_CCCD, HANDLE_PROV_DATA_IN, HANDLE_PROV_DATA_OUT,
     HANDLE_PROV_DATA_OUT_CCCD, UUID_PROVISIONING_DATA_IN, UUID_PROVISIONING_DATA_OUT},
    {Service::Proxy, UUID_MESH_PROXY_SERVICE, HANDLE_PROXY_SERVICE, HANDLE_PROXY_DATA_OUT_CCCD,
     HANDLE_PROXY_DATA_IN, HANDLE_PROXY_DATA_OUT, HANDLE_PROXY_DATA_OUT_CCCD, UUID_PROXY_DATA_IN,
     UUID_PROXY_DATA_OUT},
};

const ServiceDef &def(Service s)
{
    return SERVICES[static_cast<size_t>(s)];
}

// Per-link ATT state, used both as server (cccd) and as client (pending, found, chars, from);
// created on first use by att() and removed by gatt_link_down.
struct LinkAtt
{
    uint16_t mtu = ATT_DEFAULT_MTU;
    bool cccd[2] = {false, false}; /* the peer's configuration on this server */
    uint8_t pending = NO_REQUEST;  /* client: opcode of the outstanding request */
    // Which service the outstanding CCCD write targets, so complete() can report it to
    // cccd_written.
    Service pending_service = Service::Provisioning;
    // Service ranges gathered across the successive Read By Group Type responses of one discovery;
    // handed to the callback and emptied by complete().
    std::vector<ServiceRange> found;
    std::vector<Characteristic> chars;
    uint16_t from = 1; /* client: first handle of the outstanding discovery request */
};

// Process-wide state shared by server and client; reset() replaces it wholesale with a
// default-built Gatt.
struct Gatt
{
    Callbacks cb;
    // Whether each service is visible in discovery and reachable by handle; indexed like SERVICES.
    bool exposed[2] = {true, true};
    uint16_t local_mtu = DEFAULT_LOCAL_MTU;
    std::map<uint16_t, LinkAtt> links;
    // Counts every malformed, unexpected or refused PDU, including error responses this side
    // sends.
    uint64_t errors = 0;
};

// Function-local static, so the state is built on first use.
Gatt &gt()
{
    static Gatt g;
    return g;
}

// Appends little-endian: 0x1234 becomes 0x34 then 0x12.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

/* The exposed service a handle belongs to, or nullptr. */
const ServiceDef *service_of(uint16_t handle)
{
    for (const ServiceDef &d : SERVICES)
    {
        // A handle inside an unexposed service counts as not found, so requests on it get Invalid
        // Handle.
        if (handle >= d.start && handle <= d.end && gt().exposed[static_cast<size_t>(d.id)])
            return &d;
    }
    return nullptr;
}

LinkAtt &att(uint16_t link_id)
{
    // std::map::operator[] inserts a default LinkAtt when the link has none yet, so every caller
    // of att() creates state for the link.
    return gt().links[link_id];
}

void send(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    conn_att_send(link_id, pdu);
}

// Builds the five-octet Error Response: opcode, the request opcode being refused, the handle in
// question and the error code.
void error_rsp(uint16_t link_id, uint8_t req, uint16_t handle, uint8_t code)
{
    gt().errors++;
    std::vector<uint8_t> pdu = {ATT_ERROR_RSP, req};
    put16(pdu, handle);
    pdu.push_back(code);
    send(link_id, pdu);
}

/* ---- server ---- */

void on_mtu_req(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    // The request carries exactly one 16-bit client MTU after the opcode.
    if (pdu.size() != 3)
    {
        error_rsp(link_id, pdu[0], 0, ATT_ERR_INVALID_PDU);
        return;
    }
    // A client value below the ATT default is raised to the default before the minimum is taken,
    // so the link MTU never drops below it.
    const uint16_t client = std::max(get16(&pdu[1]), ATT_DEFAULT_MTU);
    std::vector<uint8_t> rsp = {ATT_MTU_RSP};
    // The response advertises this side's full local MTU, not the negotiated minimum.
    put16(rsp, gt().local_mtu);
    send(link_id, rsp);
    LinkAtt &l = att(link_id);
    // Example: client asks 100, local MTU 69, link MTU becomes 69.
    l.mtu = std::min(client, gt().local_mtu);
    if (gt().cb.mtu_changed)
        gt().cb.mtu_changed(link_id, l.mtu);
}

void on_read_by_group_type(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    // Seven octets carry a 16-bit group type, 21 a 128-bit one; anything else is malformed.
    if (pdu.size() != 7 && pdu.size() != 21)
    {
        error_rsp(link_id, pdu[0], 0, ATT_ERR_INVALID_PDU);
        return;
    }
    const uint16_t start = get16(&pdu[1]);
    const uint16_t end = get16(&pdu[3]);
    if (start == 0 || start > end)
    {
        error_rsp(link_id, pdu[0], start, ATT_ERR_INVALID_HANDLE);
        return;
    }
    // Only the 16-bit Primary Service type is grouped; a 128-bit type is refused as unsupported.
    if (pdu.size() != 7 || get16(&pdu[5]) != UUID_PRIMARY_SERVICE)
    {
        error_rsp(link_id, pdu[0], start, ATT_ERR_UNSUPPORTED_GROUP_TYPE);
        return;
    }
    // The response may fill mtu - 2 octets after the opcode and the length octet; each entry is
    // six octets (start, end, 16-bit UUID).
    const size_t room = att(link_id).mtu - 2u;
    std::vector<uint8_t> rsp = {ATT_READ_BY_GROUP_TYPE_RSP, 6};
    for (const ServiceDef &d : SERVICES)
    {
        // A service is listed when its start handle lies in the requested range, even if its end
        // lies beyond it.
        if (!gt().exposed[static_cast<size_t>(d.id)] || d.start < start || d.start > end)
            continue;
        if (rsp.size() - 2 + 6 > room)
            break;
        put16(rsp, d.start);
        put16(rsp, d.end);
        put16(rsp, d.uuid);
    }
    // Only the two header octets means no entry matched, which the client takes as the end of
    // discovery.
    if (rsp.size() == 2)
    {
        error_rsp(link_id, pdu[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND);
        return;
    }
    send(link_id, rsp);
}

void on_read_by_type(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    if (pdu.size() != 7 && pdu.size() != 21)
    {
        error_rsp(link_id, pdu[0], 0, ATT_ERR_INVALID_PDU);
        return;
    }
    const uint16_t start = get16(&pdu[1]);
    const uint16_t end = get16(&pdu[3]);
    if (start == 0 || start > end)
    {
        error_rsp(link_id, pdu[0], start, ATT_ERR_INVALID_HANDLE);
        return;
    }
    const size_t room = att(link_id).mtu - 2u;
    // Every entry is seven octets: declaration handle, properties, value handle and 16-bit UUID.
    std::vector<uint8_t> rsp = {ATT_READ_BY_TYPE_RSP, 7};
    if (pdu.size() == 7 && get16(&pdu[5]) == UUID_CHARACTERISTIC)
    {
        for (const ServiceDef &d : SERVICES)
        {
            if (!gt().exposed[static_cast<size_t>(d.id)])
                continue;
            const struct
            {
                uint16_t value;
                uint8_t props;
                uint16_t uuid;
            } decl[2] = {{d.data_in, PROP_WRITE_WITHOUT_RESPONSE, d.uuid_in},
                         {d.data_out, PROP_NOTIFY, d.uuid_out}};
            for (const auto &c : decl)
            {
                // Each characteristic declaration sits one handle before its value, so the
                // declaration handle is derived as value - 1.
                const uint16_t handle = static_cast<uint16_t>(c.value - 1);
                // An entry that would overflow the room is skipped rather than ending the loop, so
                // a later entry never fits either once the limit is reached.
                if (handle < start || handle > end || rsp.size() - 2 + 7 > room)
                    continue;
                put16(rsp, handle);
                rsp.push_back(c.props);
                put16(rsp, c.value);
                put16(rsp, c.uuid);
            }
        }
    }
    if (rsp.size() == 2)
    {
        error_rsp(link_id, pdu[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND);
        return;
    }
    send(link_id, rsp);
}

void on_write_req(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    if (pdu.size() < 3)
    {
        error_rsp(link_id, pdu[0], 0, ATT_ERR_INVALID_PDU);
        return;
    }
    const uint16_t handle = get16(&pdu[1]);
    const ServiceDef *d = service_of(handle);
    // Unknown handles, handles of hidden services and handle 0 all get Invalid Handle.
    if (d == nullptr || handle == 0)
    {
        error_rsp(link_id, pdu[0], handle, ATT_ERR_INVALID_HANDLE);
        return;
    }
    // The CCCD is the only writable attribute; Data In takes Write Commands only.
    if (handle != d->cccd)
    {
        error_rsp(link_id, pdu[0], handle, ATT_ERR_WRITE_NOT_PERMITTED);
        return;
    }
    if (pdu.size() != 5)
    {
        error_rsp(link_id, pdu[0], handle, ATT_ERR_INVALID_VALUE_LENGTH);
        return;
    }
    const uint16_t value = get16(&pdu[3]);
    // Only 0x0000 (off) and 0x0001 (notify) are accepted.
    if (value > 0x0001)
    { /* Data Out notifies only: indications cannot be enabled */
        error_rsp(link_id, pdu[0], handle, ATT_ERR_VALUE_NOT_ALLOWED);
        return;
    }
    // The response is sent before the state changes and before the callback runs.
    send(link_id, {ATT_WRITE_RSP});
    const bool on = value == 0x0001;
    att(link_id).cccd[static_cast<size_t>(d->id)] = on;
    if (gt().cb.notify_state)
        gt().cb.notify_state(link_id, d->id, on);
}

void on_write_cmd(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    const LinkAtt &l = att(link_id);
    const ServiceDef *d = pdu.size() >= 3 ? service_of(get16(&pdu[1])) : nullptr;
    // Accepts only the Data In handle with a payload of at most mtu - 3 octets; the size test is
    // evaluated only once d is known non-null.
    if (d == nullptr || get16(&pdu[1]) != d->data_in || pdu.size() - 3 > l.mtu - 3u)
    {
        gt().errors++; /* commands get no answer: dropped */
        return;
    }
    if (gt().cb.data_in)
        gt().cb.data_in(link_id, d->id, std::vector<uint8_t>(pdu.begin() + 3, pdu.end()));
}

/* ---- client ---- */

/* Ends the link's pending request: takes what it gathered, frees the link for the next
 * request (a callback may start one), then tells the application how the request ended
 * (error 0: success; an MTU exchange always ends with the link's MTU). */
void complete(uint16_t link_id, uint8_t request, uint8_t error)
{
    // The map entry's address stays valid while callbacks run unless the link is erased meanwhile.
    LinkAtt &l = att(link_id);
    const Callbacks &cb = gt().cb;
    const Service service = l.pending_service;
    const uint16_t mtu = l.mtu;
    std::vector<ServiceRange> services;
    std::vector<Characteristic> chars;
    // Swapping hands the gathered list to a local, so a callback that starts a new discovery sees
    // an empty list and the reported list is not overwritten.
    if (request == ATT_READ_BY_GROUP_TYPE_REQ)
        services.swap(l.found);
    else if (request == ATT_READ_BY_TYPE_REQ)
        chars.swap(l.chars);
    // Cleared before any callback, so a callback may start the next request at once.
    l.pending = NO_REQUEST;
    switch (request)
    {
    case ATT_MTU_REQ:
        if (cb.mtu_changed)
            cb.mtu_changed(link_id, mtu);
        break;
    case ATT_READ_BY_GROUP_TYPE_REQ:
        if (cb.services_found)
            cb.services_found(link_id, services, error);
        break;
    case ATT_READ_BY_TYPE_REQ:
        if (cb.characteristics_found)
            cb.characteristics_found(link_id, chars, error);
        break;
    case ATT_WRITE_REQ:
        if (cb.cccd_written)
            cb.cccd_written(link_id, service, error);
        break;
    default:
        break;
    }
}

bool start_request(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    // Looked up with find so that a refused request creates no link state.
    auto it = gt().links.find(link_id);
    if (it != gt().links.end() && it->second.pending != NO_REQUEST)
        return false;
    // Nothing is marked pending if the connection layer refuses the PDU.
    if (!conn_att_send(link_id, pdu))
        return false;
    LinkAtt &l = att(link_id);
    // The request opcode itself becomes the pending marker that responses are matched against.
    l.pending = pdu[0];
    return true;
}

// Continuation of a discovery: pending stays set, and from records the start so the next response
// can be checked against it.
bool send_group_request(uint16_t link_id, uint16_t start)
{
    std::vector<uint8_t> pdu = {ATT_READ_BY_GROUP_TYPE_REQ};
    put16(pdu, start);
    put16(pdu, 0xFFFF);
    put16(pdu, UUID_PRIMARY_SERVICE);
    att(link_id).from = start;
    return conn_att_send(link_id, pdu);
}

void on_group_rsp(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    LinkAtt &l = att(link_id);
    /* Entries of 16-bit UUIDs only (the Mesh services); longer ones are skipped. */
    if (pdu.size() < 2 || pdu[1] < 6 || (pdu.size() - 2) % pdu[1] != 0 || pdu.size() == 2)
    {
        gt().errors++;
        complete(link_id, ATT_READ_BY_GROUP_TYPE_REQ, ATT_ERR_INVALID_PDU);
        return;
    }
    uint16_t last = 0;
    // Example: length 6 and 14 octets give two entries at offsets 2 and 8.
    for (size_t off = 2; off < pdu.size(); off += pdu[1])
    {
        const uint16_t start = get16(&pdu[off]);
        const uint16_t end = get16(&pdu[off + 2]);
        if (end < start || start < l.from || (last != 0 && start <= last))
        { /* must advance, or discovery never ends */
            gt().errors++;
            complete(link_id, ATT_READ_BY_GROUP_TYPE_REQ, ATT_ERR_INVALID_PDU);
            return;
        }
        // Entries longer than six octets are still checked for order but not kept.
        if (pdu[1] == 6)
            l.found.push_back(ServiceRange{start, end, get16(&pdu[off + 4])});
        last = end;
    }
    // Discovery continues from the handle after the last group's end; it finishes on 0xFFFF, or
    // when the follow-up cannot be sent, both reported as success.
    if (last == 0xFFFF || !send_group_request(link_id, static_cast<uint16_t>(last + 1)))
        complete(link_id, ATT_READ_BY_GROUP_TYPE_REQ, 0);
}

// Same as send_group_request but for characteristic declarations.
bool send_type_request(uint16_t link_id, uint16_t start)
{
    std::vector<uint8_t> pdu = {ATT_READ_BY_TYPE_REQ};
    put16(pdu, start);
    put16(pdu, 0xFFFF);
    put16(pdu, UUID_CHARACTERISTIC);
    att(link_id).from = start;
    return conn_att_send(link_id, pdu);
}

void on_type_rsp(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    LinkAtt &l = att(link_id);
    /* Declarations with 16-bit UUIDs (7 octets) are kept; 128-bit ones (21) skipped. */
    if (pdu.size() < 2 || pdu[1] < 7 || pdu.size() == 2 || (pdu.size() - 2) % pdu[1] != 0)
    {
        gt().errors++;
        complete(link_id, ATT_READ_BY_TYPE_REQ, ATT_ERR_INVALID_PDU);
        return;
    }
    uint16_t last = 0;
    // Each entry starts with the declaration handle, then properties at +2, value handle at +3 and
    // UUID at +5.
    for (size_t off = 2; off < pdu.size(); off += pdu[1])
    {
        const uint16_t handle = get16(&pdu[off]);
        if (handle < l.from || (last != 0 && handle <= last))
        { /* must advance, or discovery never ends */
            gt().errors++;
            complete(link_id, ATT_READ_BY_TYPE_REQ, ATT_ERR_INVALID_PDU);
            return;
        }
        if (pdu[1] == 7)
            l.chars.push_back(
                Characteristic{handle, pdu[off + 2], get16(&pdu[off + 3]), get16(&pdu[off + 5])});
        last = handle;
    }
    // Continues from the handle after the last declaration until 0xFFFF or a failed send.
    if (last == 0xFFFF || !send_type_request(link_id, static_cast<uint16_t>(last + 1)))
        complete(link_id, ATT_READ_BY_TYPE_REQ, 0);
}

void on_error_rsp(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    LinkAtt &l = att(link_id);
    // The error must echo the opcode of the request now pending; stray or short errors are counted
    // and dropped.
    if (pdu.size() != 5 || l.pending == NO_REQUEST || pdu[1] != l.pending)
    {
        gt().errors++;
        return;
    }
    /* An MTU request refused: the peer keeps the default. Attribute Not Found ends a
     * discovery normally. */
    const uint8_t code = pdu[4];
    const bool discovery =
        l.pending == ATT_READ_BY_GROUP_TYPE_REQ || l.pending == ATT_READ_BY_TYPE_REQ;
    // For discovery Attribute Not Found means no more entries and is reported as success; every
    // other code is passed to the callback unchanged.
    complete(link_id, l.pending, discovery && code == ATT_ERR_ATTRIBUTE_NOT_FOUND ? 0 : code);
}

void on_client_pdu(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    LinkAtt &l = att(link_id);
    switch (pdu[0])
    {
    case ATT_MTU_RSP:
        if (l.pending != ATT_MTU_REQ || pdu.size() != 3)
        {
            gt().errors++;
            return;
        }
        // The same clamping as the server side: the peer's value is raised to the default, then
        // limited by the local MTU.
        l.mtu = std::min(std::max(get16(&pdu[1]), ATT_DEFAULT_MTU), gt().local_mtu);
        complete(link_id, ATT_MTU_REQ, 0);
        return;
    case ATT_WRITE_RSP:
        if (l.pending != ATT_WRITE_REQ || pdu.size() != 1)
        {
            gt().errors++;
            return;
        }
        complete(link_id, ATT_WRITE_REQ, 0);
        return;
    case ATT_READ_BY_GROUP_TYPE_RSP:
        if (l.pending != ATT_READ_BY_GROUP_TYPE_REQ)
        {
            gt().errors++;
            return;
        }
        on_group_rsp(link_id, pdu);
        return;
    case ATT_READ_BY_TYPE_RSP:
        if (l.pending != ATT_READ_BY_TYPE_REQ)
        {
            gt().errors++;
            return;
        }
        on_type_rsp(link_id, pdu);
        return;
    case ATT_ERROR_RSP:
        on_error_rsp(link_id, pdu);
        return;
    case ATT_HANDLE_VALUE_NTF:
    {
        /* Notifications arrive on the fixed Data Out handles of the peer's database. */
        const uint16_t handle = pdu.size() >= 3 ? get16(&pdu[1]) : 0;
        for (const ServiceDef &d : SERVICES)
        {
            // The value must fit in mtu - 3 octets; otherwise, or for any other handle, it is
            // counted as an error.
            if (handle == d.data_out && pdu.size() - 3 <= l.mtu - 3u)
            {
                if (gt().cb.data_out)
                    gt().cb.data_out(link_id, d.id,
                                     std::vector<uint8_t>(pdu.begin() + 3, pdu.end()));
                return;
            }
        }
        gt().errors++;
        return;
    }
    default:
        // Other opcodes reach here only from gatt_on_att's client list, so nothing is left to
        // handle.
        break;
    }
}

} // namespace

void set_callbacks(Callbacks cb)
{
    gt().cb = std::move(cb);
}

void set_services(bool provisioning, bool proxy)
{
    gt().exposed[0] = provisioning;
    gt().exposed[1] = proxy;
}

void set_local_mtu(uint16_t m)
{
    // Clamped into [ATT_DEFAULT_MTU, ATT_MAX_MTU]; affects exchanges started or answered
    // afterwards, not links already negotiated.
    gt().local_mtu = std::max(ATT_DEFAULT_MTU, std::min(ATT_MAX_MTU, m));
}

bool exchange_mtu(uint16_t link_id)
{
    std::vector<uint8_t> pdu = {ATT_MTU_REQ};
    put16(pdu, gt().local_mtu);
    // Returns false while another request is pending on the link or if the send fails; the result
    // arrives later through mtu_changed.
    return start_request(link_id, pdu);
}

// Starts a discovery from handle 1; continuation requests follow automatically until
// services_found reports the full list.
bool discover_services(uint16_t link_id)
{
    std::vector<uint8_t> pdu = {ATT_READ_BY_GROUP_TYPE_REQ};
    put16(pdu, 0x0001);
    put16(pdu, 0xFFFF);
    put16(pdu, UUID_PRIMARY_SERVICE);
    if (!start_request(link_id, pdu))
        return false;
    // Cleared only after the request is accepted, so a refused call leaves a running discovery's
    // results untouched.
    att(link_id).found.clear();
    att(link_id).from = 1;
    return true;
}

bool discover_characteristics(uint16_t link_id)
{
    std::vector<uint8_t> pdu = {ATT_READ_BY_TYPE_REQ};
    put16(pdu, 0x0001);
    put16(pdu, 0xFFFF);
    put16(pdu, UUID_CHARACTERISTIC);
    if (!start_request(link_id, pdu))
        return false;
    att(link_id).chars.clear();
    att(link_id).from = 1;
    return true;
}

bool write_cccd(uint16_t link_id, Service s, bool notify)
{
    std::vector<uint8_t> pdu = {ATT_WRITE_REQ};
    // The CCCD handle comes from the local table, assuming the peer uses the same fixed database.
    put16(pdu, def(s).cccd);
    put16(pdu, notify ? 0x0001 : 0x0000);
    if (!start_request(link_id, pdu))
        return false;
    att(link_id).pending_service = s;
    return true;
}

// Write Command: no request is tracked and no answer is expected, so several may be sent back to
// back.
bool write_data_in(uint16_t link_id, Service s, const uint8_t *data, size_t len)
{
    // The payload limit is mtu - 3 octets: with a 69 octet MTU at most 66 octets.
    if ((data == nullptr && len != 0) || len > mtu(link_id) - 3u)
        return false;
    std::vector<uint8_t> pdu = {ATT_WRITE_CMD};
    put16(pdu, def(s).data_in);
    if (len != 0)
        pdu.insert(pdu.end(), data, data + len);
    return conn_att_send(link_id, pdu);
}

bool notify_data_out(uint16_t link_id, Service s, const uint8_t *data, size_t len)
{
    // Sends only when the service is exposed and the peer has enabled notifications through the
    // CCCD on this link.
    if ((data == nullptr && len != 0) || !gt().exposed[static_cast<size_t>(s)] ||
        !notifications_enabled(link_id, s) || len > mtu(link_id) - 3u)
        return false;
    std::vector<uint8_t> pdu = {ATT_HANDLE_VALUE_NTF};
    put16(pdu, def(s).data_out);
    if (len != 0)
        pdu.insert(pdu.end(), data, data + len);
    return conn_att_send(link_id, pdu);
}

// A link with no state yet reports the default MTU without creating an entry.
uint16_t mtu(uint16_t link_id)
{
    auto it = gt().links.find(link_id);
    return it == gt().links.end() ? ATT_DEFAULT_MTU : it->second.mtu;
}

bool notifications_enabled(uint16_t link_id, Service s)
{
    auto it = gt().links.find(link_id);
    return it != gt().links.end() && it->second.cccd[static_cast<size_t>(s)];
}

uint64_t att_errors()
{
    return gt().errors;
}

void reset()
{
    // Drops callbacks, links, negotiated MTUs and the error count, and re-exposes both services.
    gt() = Gatt();
}

} // namespace gatt

void gatt_reset()
{
    gatt::reset();
}

// Entry point for every ATT PDU from the connection layer: server requests are dispatched first,
// then client-side PDUs, then anything else.
void gatt_on_att(uint16_t link_id, const std::vector<uint8_t> &pdu)
{
    using namespace gatt;
    if (pdu.empty())
        return;
    switch (pdu[0])
    {
    case ATT_MTU_REQ:
        on_mtu_req(link_id, pdu);
        return;
    case ATT_READ_BY_GROUP_TYPE_REQ:
        on_read_by_group_type(link_id, pdu);
        return;
    case ATT_READ_BY_TYPE_REQ:
        on_read_by_type(link_id, pdu);
        return;
    case ATT_WRITE_REQ:
        on_write_req(link_id, pdu);
        return;
    case ATT_WRITE_CMD:
        on_write_cmd(link_id, pdu);
        return;
    default:
        break;
    }
    const bool client_pdu = pdu[0] == ATT_ERROR_RSP || pdu[0] == ATT_MTU_RSP ||
                            pdu[0] == ATT_READ_BY_TYPE_RSP ||
                            pdu[0] == ATT_READ_BY_GROUP_TYPE_RSP || pdu[0] == ATT_WRITE_RSP ||
                            pdu[0] == ATT_HANDLE_VALUE_NTF;
    /* Requests have even opcodes without the command flag; odd ones are responses,
     * notifications and indications, 0x1E the confirmation. */
    const bool request = (pdu[0] & 0x40) == 0 && (pdu[0] & 0x01) == 0 && pdu[0] != 0x1E;
    if (client_pdu)
    {
        on_client_pdu(link_id, pdu);
    }
    else if (request)
    {
        error_rsp(link_id, pdu[0], 0, ATT_ERR_REQUEST_NOT_SUPPORTED);
    }
    else
    {
        gt().errors++; /* unsupported command, indication or confirmation: dropped */
    }
}

// Forgets the link's MTU, CCCD settings and any pending request without calling the application
// back.
void gatt_link_down(uint16_t link_id)
{
    gatt::gt().links.erase(link_id);
}

} // namespace host_bt
