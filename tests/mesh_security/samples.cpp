#include "samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#ifndef MESH_SECURITY_SAMPLES
#error "MESH_SECURITY_SAMPLES must name the sample data file"
#endif

namespace samples {

namespace {

struct Loaded
{
    cJSON *json = nullptr;
    std::string error;

    Loaded()
    {
        std::ifstream in(MESH_SECURITY_SAMPLES, std::ios::binary);
        if (!in)
        {
            error = std::string("cannot open ") + MESH_SECURITY_SAMPLES;
            return;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        json = cJSON_Parse(ss.str().c_str());
        if (json == nullptr)
        {
            error = std::string("cannot parse ") + MESH_SECURITY_SAMPLES;
        }
    }
    ~Loaded() { cJSON_Delete(json); }
};

const Loaded &loaded()
{
    static const Loaded l;
    return l;
}

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

const cJSON *root() { return loaded().json; }
const std::string &load_error() { return loaded().error; }

const cJSON *at(const cJSON *node, std::initializer_list<const char *> path)
{
    for (const char *name : path)
    {
        if (node == nullptr)
            return nullptr;
        node = cJSON_GetObjectItemCaseSensitive(node, name);
    }
    return node;
}

bool has(const cJSON *node, const char *name)
{
    return node != nullptr && cJSON_GetObjectItemCaseSensitive(node, name) != nullptr;
}

std::string text(const cJSON *node, const char *name)
{
    const cJSON *item = node ? cJSON_GetObjectItemCaseSensitive(node, name) : nullptr;
    if (!cJSON_IsString(item))
    {
        ADD_FAILURE() << "sample member \"" << name << "\" missing or not a text";
        return {};
    }
    return item->valuestring;
}

Bytes hex(const cJSON *node, const char *name)
{
    std::string s = text(node, name);
    Bytes out;
    if (s.size() % 2 != 0)
    {
        ADD_FAILURE() << "sample member \"" << name << "\" has an odd number of hex digits";
        return out;
    }
    for (size_t i = 0; i < s.size(); i += 2)
    {
        int hi = nibble(s[i]);
        int lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0)
        {
            ADD_FAILURE() << "sample member \"" << name << "\" is not hex: " << s;
            return {};
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

uint32_t number(const cJSON *node, const char *name)
{
    Bytes b = hex(node, name);
    EXPECT_LE(b.size(), 4u) << name;
    uint32_t v = 0;
    for (uint8_t o : b)
        v = v << 8 | o;
    return v;
}

Bytes ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string to_hex(const uint8_t *p, size_t n)
{
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++)
    {
        std::snprintf(buf, sizeof(buf), "%02x", p[i]);
        s += buf;
    }
    return s;
}

}  // namespace samples
