/*
 * Simulated host stack: ATT and a minimal GATT server and client on LE links (host
 * build only).
 *
 * ATT runs on L2CAP channel 0x0004 of every link (host_bt_conn.h). The server holds a
 * fixed attribute database with the two Bluetooth Mesh GATT services:
 *
 *   0x0001  primary service  Mesh Provisioning Service (0x1827)
 *   0x0002  characteristic   Mesh Provisioning Data In (0x2ADB), write without response
 *   0x0003  value            Data In
 *   0x0004  characteristic   Mesh Provisioning Data Out (0x2ADC), notify
 *   0x0005  value            Data Out
 *   0x0006  descriptor       Client Characteristic Configuration of Data Out
 *   0x0007  primary service  Mesh Proxy Service (0x1828)
 *   0x0008  characteristic   Mesh Proxy Data In (0x2ADD), write without response
 *   0x0009  value            Data In
 *   0x000A  characteristic   Mesh Proxy Data Out (0x2ADE), notify
 *   0x000B  value            Data Out
 *   0x000C  descriptor       Client Characteristic Configuration of Data Out
 *
 * A service that is not exposed (set_services) keeps its handles but answers as if they
 * did not exist (Invalid Handle; left out of service discovery).
 *
 * Server: Exchange MTU (the link's ATT_MTU becomes the smaller of both sides' values,
 * at least 23), Read By Group Type for primary services, Read By Type for characteristic
 * declarations (other attribute types are not found by type), Write Request on a CCCD
 * (two octets, 0x0000 or 0x0001 since Data Out only notifies), Write Command on a Data
 * In value (at most ATT_MTU - 3 octets, reported to the application), notifications of
 * Data Out only while the peer's CCCD enables them. Other requests are answered with
 * Error Response (Request Not Supported); malformed ones with the matching error; bad
 * commands are dropped (counted in att_errors()).
 *
 * Client: one outstanding request per link as ATT requires (MTU exchange, CCCD write,
 * primary service and characteristic discovery); Write Command on the peer's Data In; notifications from
 * the peer's Data Out reported to the application.
 *
 * The per-link ATT state goes with the link. Links themselves (connection and
 * disconnection) reach the application as the stack's own messages
 * (GAP_MSG_LE_CONN_STATE_CHANGE through the GAP layer).
 */
#ifndef HOST_BT_GATT_H
#define HOST_BT_GATT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace host_bt
{
namespace gatt
{

constexpr uint16_t ATT_DEFAULT_MTU = 23;
constexpr uint16_t ATT_MAX_MTU = 517;

constexpr uint16_t UUID_PRIMARY_SERVICE = 0x2800;
constexpr uint16_t UUID_CHARACTERISTIC = 0x2803;
constexpr uint16_t UUID_CCCD = 0x2902;
constexpr uint16_t UUID_MESH_PROVISIONING_SERVICE = 0x1827;
constexpr uint16_t UUID_MESH_PROXY_SERVICE = 0x1828;
constexpr uint16_t UUID_PROVISIONING_DATA_IN = 0x2ADB;
constexpr uint16_t UUID_PROVISIONING_DATA_OUT = 0x2ADC;
constexpr uint16_t UUID_PROXY_DATA_IN = 0x2ADD;
constexpr uint16_t UUID_PROXY_DATA_OUT = 0x2ADE;

constexpr uint16_t HANDLE_PROV_SERVICE = 0x0001;
constexpr uint16_t HANDLE_PROV_DATA_IN = 0x0003;
constexpr uint16_t HANDLE_PROV_DATA_OUT = 0x0005;
constexpr uint16_t HANDLE_PROV_DATA_OUT_CCCD = 0x0006;
constexpr uint16_t HANDLE_PROXY_SERVICE = 0x0007;
constexpr uint16_t HANDLE_PROXY_DATA_IN = 0x0009;
constexpr uint16_t HANDLE_PROXY_DATA_OUT = 0x000B;
constexpr uint16_t HANDLE_PROXY_DATA_OUT_CCCD = 0x000C;
constexpr uint16_t HANDLE_LAST = 0x000C;

/* ATT opcodes. */
constexpr uint8_t ATT_ERROR_RSP = 0x01;
constexpr uint8_t ATT_MTU_REQ = 0x02;
constexpr uint8_t ATT_MTU_RSP = 0x03;
constexpr uint8_t ATT_READ_BY_TYPE_REQ = 0x08;
constexpr uint8_t ATT_READ_BY_TYPE_RSP = 0x09;
constexpr uint8_t ATT_READ_BY_GROUP_TYPE_REQ = 0x10;
constexpr uint8_t ATT_READ_BY_GROUP_TYPE_RSP = 0x11;
constexpr uint8_t ATT_WRITE_REQ = 0x12;
constexpr uint8_t ATT_WRITE_RSP = 0x13;
constexpr uint8_t ATT_HANDLE_VALUE_NTF = 0x1B;
constexpr uint8_t ATT_WRITE_CMD = 0x52;

/* ATT error codes. */
constexpr uint8_t ATT_ERR_INVALID_HANDLE = 0x01;
constexpr uint8_t ATT_ERR_WRITE_NOT_PERMITTED = 0x03;
constexpr uint8_t ATT_ERR_INVALID_PDU = 0x04;
constexpr uint8_t ATT_ERR_REQUEST_NOT_SUPPORTED = 0x06;
constexpr uint8_t ATT_ERR_ATTRIBUTE_NOT_FOUND = 0x0A;
constexpr uint8_t ATT_ERR_INVALID_VALUE_LENGTH = 0x0D;
constexpr uint8_t ATT_ERR_UNSUPPORTED_GROUP_TYPE = 0x10;
constexpr uint8_t ATT_ERR_VALUE_NOT_ALLOWED = 0x13;

enum class Service : uint8_t
{
    Provisioning,
    Proxy
};

struct ServiceRange
{
    uint16_t start;
    uint16_t end;
    uint16_t uuid;
};

struct Characteristic
{
    uint16_t declaration;
    uint8_t properties;
    uint16_t value;
    uint16_t uuid;
};

struct Callbacks
{
    /* Server: the peer wrote Data In of a service. */
    std::function<void(uint16_t link_id, Service s, const std::vector<uint8_t> &data)> data_in;
    /* Server: the peer switched notifications of a service's Data Out. */
    std::function<void(uint16_t link_id, Service s, bool enabled)> notify_state;
    /* Client: a notification of the peer's Data Out. */
    std::function<void(uint16_t link_id, Service s, const std::vector<uint8_t> &data)> data_out;
    /* Both: the link's ATT_MTU after an exchange. */
    std::function<void(uint16_t link_id, uint16_t mtu)> mtu_changed;
    /* Client: the peer answered a CCCD write (att_error 0 on success). */
    std::function<void(uint16_t link_id, Service s, uint8_t att_error)> cccd_written;
    /* Client: primary service discovery ended (att_error 0 on success). */
    std::function<void(uint16_t link_id, const std::vector<ServiceRange> &services,
                       uint8_t att_error)>
        services_found;
    /* Client: characteristic discovery ended (att_error 0 on success). */
    std::function<void(uint16_t link_id, const std::vector<Characteristic> &chars,
                       uint8_t att_error)>
        characteristics_found;
};
void set_callbacks(Callbacks cb);

/* ---- settings ---- */
void set_services(bool provisioning, bool proxy); /* exposed services, default both */
void set_local_mtu(uint16_t mtu);                 /* 23..517, default 69 */

/* ---- client ---- */
bool exchange_mtu(uint16_t link_id);
bool discover_services(uint16_t link_id);
bool discover_characteristics(uint16_t link_id);
bool write_cccd(uint16_t link_id, Service s, bool notify);
/* Write Command on the peer's Data In: false without a link or above ATT_MTU - 3. */
bool write_data_in(uint16_t link_id, Service s, const uint8_t *data, size_t len);

/* ---- server ---- */
/* Notification of Data Out: false without a link, with notifications off, with the
 * service not exposed or above ATT_MTU - 3. */
bool notify_data_out(uint16_t link_id, Service s, const uint8_t *data, size_t len);

/* ---- state ---- */
uint16_t mtu(uint16_t link_id);                          /* 23 before an exchange or without link */
bool notifications_enabled(uint16_t link_id, Service s); /* the peer's CCCD on this server */
uint64_t att_errors();

void reset();

} // namespace gatt
} // namespace host_bt

#endif /* HOST_BT_GATT_H */
