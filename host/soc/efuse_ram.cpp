#include "efuse_ram.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim_bus.h"

namespace efuse_ram {
namespace {

uint32_t g_base = kEfuseOnRamBase;
uint32_t g_size = 0;

void check_range(uint32_t offset, size_t len)
{
    if (offset > g_size || len > g_size - offset) {
        std::fprintf(stderr, "efuse_ram: offset 0x%X + %zu outside the %u-octet copy\n",
                     static_cast<unsigned>(offset), len, static_cast<unsigned>(g_size));
        std::abort();
    }
}

}  // namespace

void install(uint32_t base, uint32_t size)
{
    g_base = base;
    g_size = size;
    std::vector<uint8_t> blank(size, 0xFF);
    sim_bus::poke(base, blank.data(), blank.size());
}

void write(uint32_t offset, const uint8_t *data, size_t len)
{
    check_range(offset, len);
    sim_bus::poke(g_base + offset, data, len);
}

void write(uint32_t offset, std::initializer_list<uint8_t> data)
{
    write(offset, data.begin(), data.size());
}

uint8_t read(uint32_t offset)
{
    check_range(offset, 1);
    uint8_t v = 0;
    sim_bus::peek(g_base + offset, &v, 1);
    return v;
}

uint32_t base()
{
    return g_base;
}

uint32_t size()
{
    return g_size;
}

}  // namespace efuse_ram
