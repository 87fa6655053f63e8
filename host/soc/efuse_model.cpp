#include "efuse_model.h"

#include "efuse_device.h"
#include "sim_bus.h"

namespace efuse_model {
namespace {

struct Efuse {
    Config cfg;
    std::vector<uint8_t> blown; /* 1 bits are blown fuses; an octet reads ~blown */
    bool enabled = false;
    uint32_t enables = 0;
    uint32_t protect = 0;
    int fail_at = -1;
    std::vector<Write> writes;
};

Efuse &fuse()
{
    static Efuse e;
    return e;
}

uint8_t value_at(uint16_t pos)
{
    return static_cast<uint8_t>(~fuse().blown[pos]);
}

}  // namespace

void reset(const Config &config)
{
    fuse() = Efuse{};
    fuse().cfg = config;
    fuse().blown.assign(config.physical_size, 0);
    boot();
}

std::vector<uint8_t> logical_map()
{
    const Efuse &e = fuse();
    std::vector<uint8_t> map(e.cfg.logical_size, 0xFF);
    for (size_t i = 0; i < e.cfg.logical_defaults.size() && i < map.size(); ++i)
        map[i] = e.cfg.logical_defaults[i];
    uint32_t pos = 0;
    const uint32_t size = e.cfg.physical_size;
    while (pos < size) {
        uint8_t first = value_at(static_cast<uint16_t>(pos));
        if (first == 0xFF)
            break;
        uint32_t section;
        uint8_t words;
        if ((first & 0x1F) == 0x0F) {
            if (pos + 1 >= size)
                break;
            uint8_t second = value_at(static_cast<uint16_t>(pos + 1));
            section = (first >> 5) + 8u * (second >> 4);
            words = second & 0x0F;
            pos += 2;
        }
        else {
            section = first >> 4;
            words = first & 0x0F;
            pos += 1;
        }
        for (unsigned w = 0; w < 4; ++w) {
            if (words & (1u << w))
                continue;
            if (pos + 2 > size)
                return map;
            uint32_t at = section * 8 + 2 * w;
            if (at + 1 < map.size()) {
                map[at] = value_at(static_cast<uint16_t>(pos));
                map[at + 1] = value_at(static_cast<uint16_t>(pos + 1));
            }
            pos += 2;
        }
    }
    return map;
}

void boot()
{
    std::vector<uint8_t> map = logical_map();
    sim_bus::poke(kMirrorBase, map.data(), map.size());
    sim_bus::map(
        kProtectReg, 4, [](uint32_t, unsigned) { return fuse().protect; },
        [](uint32_t, unsigned, uint32_t) {});
}

void program(uint16_t position, const std::vector<uint8_t> &octets)
{
    for (size_t i = 0; i < octets.size(); ++i)
        fuse().blown.at(position + i) |= static_cast<uint8_t>(~octets[i]);
}

uint8_t physical(uint16_t position)
{
    return value_at(position);
}

std::vector<uint8_t> physical_all()
{
    std::vector<uint8_t> out(fuse().blown.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = value_at(static_cast<uint16_t>(i));
    return out;
}

uint8_t mirror(uint16_t logical_position)
{
    uint8_t v = 0;
    sim_bus::peek(kMirrorBase + logical_position, &v, 1);
    return v;
}

void set_protect_register(uint32_t value)
{
    fuse().protect = value;
}

bool write_enabled()
{
    return fuse().enabled;
}

uint32_t enable_calls()
{
    return fuse().enables;
}

const std::vector<Write> &writes()
{
    return fuse().writes;
}

void fail_reads_at(int position)
{
    fuse().fail_at = position;
}

}  // namespace efuse_model

using efuse_model::fuse;

extern "C" {

uint8_t efuse_one_byte_read(uint16_t position, uint8_t *p_value)
{
    if (position >= fuse().blown.size() || static_cast<int>(position) == fuse().fail_at)
        return 0;
    *p_value = efuse_model::value_at(position);
    return 1;
}

bool efuse_one_byte_write(uint16_t position, uint8_t value)
{
    bool ok = fuse().enabled && position < fuse().blown.size();
    fuse().writes.push_back({position, value, ok});
    if (!ok)
        return false;
    fuse().blown[position] |= static_cast<uint8_t>(~value);
    return efuse_model::value_at(position) == value;
}

void efuse_write_enable(bool enable)
{
    fuse().enabled = enable;
    if (enable)
        ++fuse().enables;
}
}
