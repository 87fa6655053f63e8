#include "beacon_samples.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "beacon_fixture.h"

#ifndef MESH_TEST_DATA_DIR
#error "MESH_TEST_DATA_DIR must name the test data folder"
#endif

namespace beacon_samples {
namespace {

/* The parsed file, deleted when the pointer goes. */
std::unique_ptr<cJSON, void (*)(cJSON *)> load(const std::string &name)
{
    const std::string path = std::string(MESH_TEST_DATA_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    cJSON *json = in ? cJSON_Parse(ss.str().c_str()) : nullptr;
    EXPECT_NE(json, nullptr) << "cannot read " << path;
    return {json, cJSON_Delete};
}

std::string text(const cJSON *node, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(node, name);
    EXPECT_TRUE(cJSON_IsString(item)) << "missing member " << name;
    return cJSON_IsString(item) ? item->valuestring : "";
}

Bytes bytes(const cJSON *node, const char *name)
{
    return beacon_test::hex(text(node, name));
}

uint32_t number(const cJSON *node, const char *name)
{
    uint32_t v = 0;
    for (uint8_t b : bytes(node, name))
        v = v << 8 | b;
    return v;
}

std::string label(const cJSON *node)
{
    const cJSON *source = cJSON_GetObjectItemCaseSensitive(node, "source");
    const std::string section = text(node, "section");
    return cJSON_IsString(source) ? section + " " + source->valuestring : section;
}

/* The arrays of beacons of one kind in both files. */
template <typename Fn> void each(const char *kind, Fn fn)
{
    auto security = load("mesh-security-samples.json");
    auto beacons = load("mesh-beacon-samples.json");
    const cJSON *lists[] = {
        security ? cJSON_GetObjectItemCaseSensitive(
                       cJSON_GetObjectItemCaseSensitive(security.get(), "beacons"), kind)
                 : nullptr,
        beacons ? cJSON_GetObjectItemCaseSensitive(beacons.get(), kind) : nullptr};
    for (const cJSON *list : lists) {
        EXPECT_TRUE(cJSON_IsArray(list)) << "no " << kind << " beacons";
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            fn(item);
        }
    }
}

}  // namespace

std::vector<Udb> udb()
{
    std::vector<Udb> out;
    each("unprovisioned_device", [&](const cJSON *item) {
        Udb s;
        s.label = label(item);
        s.dev_uuid = bytes(item, "device_uuid");
        s.oob_info = uint16_t(number(item, "oob_information"));
        if (cJSON_GetObjectItemCaseSensitive(item, "uri_data") != nullptr) {
            s.uri_data = bytes(item, "uri_data");
            s.uri_hash = bytes(item, "uri_hash");
        }
        s.beacon = bytes(item, "beacon");
        out.push_back(s);
    });
    return out;
}

std::vector<Snb> snb()
{
    std::vector<Snb> out;
    each("secure_network", [&](const cJSON *item) {
        Snb s;
        s.label = label(item);
        s.net_key = bytes(item, "net_key");
        s.network_id = bytes(item, "network_id");
        s.beacon_key = bytes(item, "beacon_key");
        s.iv_index = number(item, "iv_index");
        s.iv_update = number(item, "iv_update_flag") != 0;
        s.key_refresh = number(item, "key_refresh_flag") != 0;
        s.beacon = bytes(item, "beacon");
        out.push_back(s);
    });
    return out;
}

}  // namespace beacon_samples
