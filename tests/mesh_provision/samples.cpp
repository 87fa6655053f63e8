#include "samples.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace prov_samples {
namespace {

std::string str(const cJSON *node, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(node, name);
    if (!cJSON_IsString(item))
        throw std::runtime_error(std::string("missing member ") + name);
    return item->valuestring;
}

Bytes hx(const cJSON *node, const char *name)
{
    return hex(str(node, name));
}

Sample load()
{
    std::ifstream in(MESH_PROVISIONING_SAMPLES);
    if (!in)
        throw std::runtime_error("cannot read " MESH_PROVISIONING_SAMPLES);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr)
        throw std::runtime_error("sample file is not JSON");
    Sample s;
    try {
        const cJSON *k = cJSON_GetObjectItemCaseSensitive(root, "keys");
        s.prov_private_key = hx(k, "prov_private_key");
        s.prov_public_key = hx(k, "prov_public_key");
        s.device_private_key = hx(k, "device_private_key");
        s.device_public_key = hx(k, "device_public_key");
        s.ecdh_secret = hx(k, "ecdh_secret");
        s.prov_random = hx(k, "prov_random");
        s.device_random = hx(k, "device_random");
        s.device_uuid = hx(root, "device_uuid");
        s.link_id = hx(root, "link_id");
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(root, "confirmation");
        s.invite_value = hx(c, "invite_pdu_value");
        s.capabilities_value = hx(c, "capabilities_pdu_value");
        s.start_value = hx(c, "start_pdu_value");
        s.confirmation_inputs = hx(c, "confirmation_inputs");
        s.confirmation_salt = hx(c, "confirmation_salt");
        s.confirmation_key = hx(c, "confirmation_key");
        s.auth_value = hx(c, "auth_value");
        s.prov_confirmation = hx(c, "prov_confirmation");
        s.device_confirmation = hx(c, "device_confirmation");
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(root, "provisioning_data");
        s.provisioning_salt = hx(d, "provisioning_salt");
        s.device_key = hx(d, "device_key");
        s.session_key = hx(d, "session_key");
        s.session_nonce = hx(d, "session_nonce");
        s.net_key = hx(d, "net_key");
        s.net_key_index = hx(d, "net_key_index");
        s.flags = hx(d, "flags");
        s.iv_index = hx(d, "iv_index");
        s.unicast_address = hx(d, "unicast_address");
        s.provisioning_data = hx(d, "provisioning_data");
        s.encrypted_provisioning_data = hx(d, "encrypted_provisioning_data");
        s.provisioning_data_mic = hx(d, "provisioning_data_mic");
        const cJSON *pdus = cJSON_GetObjectItemCaseSensitive(root, "pdus");
        for (const cJSON *p = pdus ? pdus->child : nullptr; p != nullptr; p = p->next)
            s.pdus.emplace_back(p->string, hex(p->valuestring));
        const cJSON *ts = cJSON_GetObjectItemCaseSensitive(root, "transactions");
        for (const cJSON *t = ts ? ts->child : nullptr; t != nullptr; t = t->next) {
            Transaction tr;
            tr.section = str(t, "section");
            tr.name = str(t, "name");
            tr.from_device = str(t, "from") == "device";
            const cJSON *pdu = cJSON_GetObjectItemCaseSensitive(t, "pdu");
            if (cJSON_IsString(pdu))
                tr.pdu = pdu->valuestring;
            const cJSON *pk = cJSON_GetObjectItemCaseSensitive(t, "packets");
            for (const cJSON *p = pk ? pk->child : nullptr; p != nullptr; p = p->next)
                tr.packets.push_back(hex(p->valuestring));
            s.transactions.push_back(tr);
        }
    } catch (...) {
        cJSON_Delete(root);
        throw;
    }
    cJSON_Delete(root);
    return s;
}

}  // namespace

const Bytes &Sample::pdu(const std::string &name) const
{
    for (const auto &p : pdus)
        if (p.first == name)
            return p.second;
    throw std::runtime_error("no sample PDU " + name);
}

std::vector<Bytes> Sample::packets_from(bool device) const
{
    std::vector<Bytes> out;
    for (const auto &t : transactions)
        if (t.from_device == device)
            out.insert(out.end(), t.packets.begin(), t.packets.end());
    return out;
}

const Sample &sample()
{
    static Sample s;
    static std::string error;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        try {
            s = load();
        } catch (const std::exception &e) {
            error = e.what();
        }
    }
    if (!error.empty())
        ADD_FAILURE() << "provisioning sample: " << error;
    return s;
}

Bytes hex(const std::string &text)
{
    if (text.size() % 2 != 0)
        throw std::runtime_error("odd hex string " + text);
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

}  // namespace prov_samples
