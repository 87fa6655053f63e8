#include "samples.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace samples {

namespace {

std::string text(const cJSON *node, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

uint32_t number_hex(const cJSON *node, const char *name)
{
    return uint32_t(std::stoul(text(node, name), nullptr, 16));
}

int integer(const cJSON *node, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

std::vector<Message> load()
{
    std::ifstream in(MESH_TRANSPORT_SAMPLES);
    std::stringstream ss;
    ss << in.rdbuf();
    cJSON *root = cJSON_Parse(ss.str().c_str());
    std::vector<Message> out;
    if (root == nullptr)
        return out;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(root, "messages");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        Message m;
        m.name = text(item, "name");
        m.iv_index = number_hex(item, "iv_index");
        m.friendship = text(item, "credentials") == "friendship";
        m.ctl = integer(item, "ctl") != 0;
        m.src = uint16_t(number_hex(item, "src"));
        m.dst = uint16_t(number_hex(item, "dst"));
        m.ttl = uint8_t(number_hex(item, "ttl"));
        m.segment_of = text(item, "segment_of");
        if (const cJSON *a = cJSON_GetObjectItemCaseSensitive(item, "access")) {
            m.access = true;
            m.message = fakes::hex(text(a, "message"));
            m.dev_key = text(a, "key") == "device";
            m.akf = integer(a, "akf") != 0;
            m.aid = uint8_t(number_hex(a, "aid"));
            m.szmic = integer(a, "szmic") != 0;
            m.upper_transport_pdu = fakes::hex(text(a, "upper_transport_pdu"));
            m.label_uuid = fakes::hex(text(a, "label_uuid"));
        }
        if (const cJSON *c = cJSON_GetObjectItemCaseSensitive(item, "control")) {
            m.control = true;
            m.opcode = uint8_t(number_hex(c, "opcode"));
            m.parameters = fakes::hex(text(c, "parameters"));
        }
        if (const cJSON *k = cJSON_GetObjectItemCaseSensitive(item, "segment_acknowledgment")) {
            m.ack = true;
            m.obo = integer(k, "obo") != 0;
            m.seq_zero = uint16_t(number_hex(k, "seq_zero"));
            m.block_ack = number_hex(k, "block_ack");
        }
        const cJSON *p = nullptr;
        cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(item, "lower_transport_pdus"))
        {
            m.pdus.push_back({number_hex(p, "seq"), fakes::hex(text(p, "pdu"))});
        }
        out.push_back(m);
    }
    cJSON_Delete(root);
    return out;
}

}  // namespace

const std::vector<Message> &all()
{
    static const std::vector<Message> messages = load();
    EXPECT_FALSE(messages.empty()) << "cannot read " << MESH_TRANSPORT_SAMPLES;
    return messages;
}

const Message &get(const std::string &name)
{
    static const Message none;
    for (const Message &m : all()) {
        if (m.name == name)
            return m;
    }
    ADD_FAILURE() << "no sample " << name;
    return none;
}

}  // namespace samples
