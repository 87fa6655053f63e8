#include "imgcheck_report.h"

#include <algorithm>
#include <cstdio>

#include <cjson/cJSON.h>

namespace imgcheck
{

namespace
{

const char *verdict_name(verdict_t v)
{
    switch (v)
    {
    case verdict_t::ok:
        return "ok";
    case verdict_t::fail:
        return "FAIL";
    case verdict_t::skipped:
        return "skip";
    }
    return "?";
}

const char *verdict_json(verdict_t v)
{
    switch (v)
    {
    case verdict_t::ok:
        return "ok";
    case verdict_t::fail:
        return "fail";
    case verdict_t::skipped:
        return "skipped";
    }
    return "?";
}

// Long octet strings go on lines of 32 octets, indented under the value column.
void append_field(std::string &out, const field_t &f, size_t name_width)
{
    char head[96];
    std::snprintf(head, sizeof(head), "  %-*s @%-5zu ", static_cast<int>(name_width),
                  f.name.c_str(), f.offset);
    out += head;
    const std::string indent(std::string(head).size(), ' ');
    const size_t row = 64;
    if (f.text.size() > row && !f.numeric)
    {
        for (size_t i = 0; i < f.text.size(); i += row)
        {
            if (i)
            {
                out += "\n" + indent;
            }
            out += f.text.substr(i, row);
        }
    }
    else
    {
        out += f.text;
    }
    if (!f.note.empty())
    {
        out += "  (" + f.note + ")";
    }
    out += "\n";
}

size_t name_width(const std::vector<field_t> &fields)
{
    size_t w = 12;
    for (const field_t &f : fields)
    {
        w = std::max(w, f.name.size());
    }
    return w;
}

cJSON *fields_json(const std::vector<field_t> &fields)
{
    cJSON *a = cJSON_CreateArray();
    for (const field_t &f : fields)
    {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", f.name.c_str());
        cJSON_AddNumberToObject(o, "offset", static_cast<double>(f.offset));
        cJSON_AddNumberToObject(o, "size", static_cast<double>(f.size));
        if (f.numeric)
        {
            cJSON_AddNumberToObject(o, "value", static_cast<double>(f.number));
        }
        else
        {
            cJSON_AddStringToObject(o, "value", f.text.c_str());
        }
        if (!f.note.empty())
        {
            cJSON_AddStringToObject(o, "note", f.note.c_str());
        }
        cJSON_AddItemToArray(a, o);
    }
    return a;
}

} // namespace

void report_t::pass(const std::string &name, const std::string &detail)
{
    checks.push_back({name, verdict_t::ok, detail});
}

void report_t::fail(const std::string &name, const std::string &detail)
{
    checks.push_back({name, verdict_t::fail, detail});
}

void report_t::skip(const std::string &name, const std::string &detail)
{
    checks.push_back({name, verdict_t::skipped, detail});
}

bool report_t::ok() const
{
    for (const check_t &c : checks)
    {
        if (c.verdict == verdict_t::fail)
        {
            return false;
        }
    }
    return true;
}

std::vector<std::string> report_t::failures() const
{
    std::vector<std::string> names;
    for (const check_t &c : checks)
    {
        if (c.verdict == verdict_t::fail &&
            std::find(names.begin(), names.end(), c.name) == names.end())
        {
            names.push_back(c.name);
        }
    }
    return names;
}

std::string hex_octets(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string render_text(const report_t &r)
{
    std::string out = "file: " + r.path + " (" + std::to_string(r.file_size) + " bytes)\n";
    if (r.has_mp)
    {
        out += "MP header (512 bytes at 0):\n";
        const size_t w = name_width(r.mp_fields);
        for (const field_t &f : r.mp_fields)
        {
            append_field(out, f, w);
        }
    }
    if (!r.header_fields.empty())
    {
        out += std::string(r.ota ? "OTA header file" : "image header area") + " (at " +
               std::to_string(r.image_offset) + ", " + std::to_string(r.image_size) + " bytes):\n";
        const size_t w = name_width(r.header_fields);
        for (const field_t &f : r.header_fields)
        {
            append_field(out, f, w);
        }
    }
    if (r.has_encryption)
    {
        const encryption_t &e = r.encryption;
        out += "encryption: ";
        if (!e.encrypted)
        {
            out += "none (plain payload)\n";
        }
        else
        {
            char line[160];
            std::snprintf(line, sizeof(line), "%s, key type %d %s, region at %llu, %llu bytes\n",
                          e.xip ? "execute-in-place region" : "encrypted region", e.key_type,
                          e.key_type_name.empty() ? "(invalid)" : e.key_type_name.c_str(),
                          static_cast<unsigned long long>(e.region_offset),
                          static_cast<unsigned long long>(e.region_length));
            out += line;
        }
        if (!e.decrypted_to.empty())
        {
            out += "decrypted region written to " + e.decrypted_to + "\n";
        }
    }
    out += "checks:\n";
    size_t w = 12;
    for (const check_t &c : r.checks)
    {
        w = std::max(w, c.name.size());
    }
    for (const check_t &c : r.checks)
    {
        char head[96];
        std::snprintf(head, sizeof(head), "  %-4s  %-*s  ", verdict_name(c.verdict),
                      static_cast<int>(w), c.name.c_str());
        out += head + c.detail + "\n";
    }
    const std::vector<std::string> failed = r.failures();
    if (failed.empty())
    {
        out += "result: OK\n";
    }
    else
    {
        out += "result: FAILED:";
        for (const std::string &n : failed)
        {
            out += " " + n;
        }
        out += "\n";
    }
    return out;
}

std::string render_json(const report_t &r)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "file", r.path.c_str());
    cJSON_AddNumberToObject(root, "file_size", static_cast<double>(r.file_size));
    cJSON_AddStringToObject(root, "kind", r.ota ? "ota_header" : "image");
    if (r.has_mp)
    {
        cJSON *mp = cJSON_AddObjectToObject(root, "mp_header");
        cJSON_AddNumberToObject(mp, "offset", 0);
        cJSON_AddNumberToObject(mp, "size", 512);
        cJSON_AddItemToObject(mp, "elements", fields_json(r.mp_fields));
    }
    else
    {
        cJSON_AddNullToObject(root, "mp_header");
    }
    cJSON *hdr = cJSON_AddObjectToObject(root, "header");
    cJSON_AddNumberToObject(hdr, "offset", static_cast<double>(r.image_offset));
    cJSON_AddNumberToObject(hdr, "image_size", static_cast<double>(r.image_size));
    cJSON_AddItemToObject(hdr, "fields", fields_json(r.header_fields));
    if (r.has_encryption)
    {
        const encryption_t &e = r.encryption;
        cJSON *enc = cJSON_AddObjectToObject(root, "encryption");
        cJSON_AddBoolToObject(enc, "encrypted", e.encrypted);
        cJSON_AddBoolToObject(enc, "xip", e.xip);
        cJSON_AddNumberToObject(enc, "key_type", e.key_type);
        if (e.key_type_name.empty())
        {
            cJSON_AddNullToObject(enc, "key_type_name");
        }
        else
        {
            cJSON_AddStringToObject(enc, "key_type_name", e.key_type_name.c_str());
        }
        if (e.encrypted)
        {
            cJSON_AddNumberToObject(enc, "region_offset", static_cast<double>(e.region_offset));
            cJSON_AddNumberToObject(enc, "region_length", static_cast<double>(e.region_length));
        }
        if (!e.decrypted_to.empty())
        {
            cJSON_AddStringToObject(enc, "decrypted_to", e.decrypted_to.c_str());
        }
    }
    cJSON *checks = cJSON_AddArrayToObject(root, "checks");
    for (const check_t &c : r.checks)
    {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", c.name.c_str());
        cJSON_AddStringToObject(o, "result", verdict_json(c.verdict));
        cJSON_AddStringToObject(o, "detail", c.detail.c_str());
        cJSON_AddItemToArray(checks, o);
    }
    cJSON *failed = cJSON_AddArrayToObject(root, "failures");
    for (const std::string &n : r.failures())
    {
        cJSON_AddItemToArray(failed, cJSON_CreateString(n.c_str()));
    }
    cJSON_AddBoolToObject(root, "ok", r.ok());
    char *text = cJSON_Print(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out + "\n";
}

} // namespace imgcheck
