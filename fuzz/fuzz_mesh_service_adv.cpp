// Service data scanning (mesh_service_adv_receive) on arbitrary advertising data: the
// provisioner or proxy client side that looks for Mesh Provisioning and Mesh Proxy
// Service advertisements among every report it hears.
//
// Input: octet 0 is the RSSI, octet 1 bit 0 the address type; the rest (at most 255
// octets) is the advertising data, handed over in a heap block of exactly its length.
//
// Properties: the application is told at most once per report, and exactly when a walk
// over the AD structures written here (each a length octet counting the type and the
// data; the walk stops at a length below 2, above 31 or running past the data) meets a
// Service Data structure (type 0x16) whose 16-bit UUID is 0x1827 or 0x1828 before any
// other such structure; it is told about that first one, with its UUID's kind, the
// octets after the UUID (inside the received data) and the peer's address, address type
// and RSSI as received.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "mesh_device_info.h"
#include "mesh_service.h"

namespace {

struct Told {
  int calls = 0;
  uint8_t* addr = nullptr;
  uint8_t addr_type = 0;
  int8_t rssi = 0;
  device_info_t info{};
};

Told told;

void device_info(uint8_t* bt_addr, uint8_t bt_addr_type, int8_t rssi, device_info_t* pinfo) {
  told.calls++;
  told.addr = bt_addr;
  told.addr_type = bt_addr_type;
  told.rssi = rssi;
  FUZZ_CHECK(pinfo != nullptr);
  told.info = *pinfo;
}

// The structure that should be reported: offset of its length octet, or -1.
int expected(const std::vector<uint8_t>& d) {
  size_t pos = 0;
  while (pos < d.size()) {
    const size_t n = d[pos];
    if (n < 2 || n > 31 || n > d.size() - pos - 1) return -1;
    if (n >= 3 && d[pos + 1] == 0x16) {
      const unsigned uuid = d[pos + 2] | d[pos + 3] << 8;
      if (uuid == 0x1827 || uuid == 0x1828) return static_cast<int>(pos);
    }
    pos += n + 1;
  }
  return -1;
}

}  // namespace

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const int8_t rssi = static_cast<int8_t>(in.u8());
  const uint8_t addr_type = in.u8() & 1;
  const std::vector<uint8_t> adv = in.up_to(255);
  pf_device_info_cb = device_info;
  told = Told();

  uint8_t addr[6] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
  // An exact-size block, so that reading past the data is seen by AddressSanitizer.
  uint8_t* block = adv.empty() ? nullptr : new uint8_t[adv.size()];
  if (block != nullptr) std::memcpy(block, adv.data(), adv.size());
  mesh_service_adv_receive(addr, addr_type, rssi, block, static_cast<uint8_t>(adv.size()));

  const int at = expected(adv);
  if (at < 0) {
    FUZZ_CHECK(told.calls == 0);
  } else {
    FUZZ_CHECK(told.calls == 1);
    const size_t n = adv[at];
    const unsigned uuid = adv[at + 2] | adv[at + 3] << 8;
    FUZZ_CHECK(told.info.type ==
               (uuid == 0x1827 ? DEVICE_INFO_PROV_ADV : DEVICE_INFO_PROXY_ADV));
    FUZZ_CHECK(told.info.len == n - 3);
    FUZZ_CHECK(told.info.pdata == block + at + 4);
    FUZZ_CHECK(told.info.pdata + told.info.len <= block + adv.size());
    FUZZ_CHECK(told.addr == addr && told.addr_type == addr_type && told.rssi == rssi);
  }
  pf_device_info_cb = nullptr;
  delete[] block;
  return 0;
}
