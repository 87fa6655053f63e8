/*
 * The chip's flash behind the mesh stack's storage, on the host: a window of
 * page-erasable memory (erase sets a page to 0xFF, programming only clears bits) held
 * in memory and, with a file attached, written through to that per-node file at the
 * same offsets. Power cuts are modelled by a budget of operations after which every
 * program and erase fails, a program being cut octet by octet.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_mesh.h"
#include "mesh_storage.h"

namespace host_mesh {
namespace {

constexpr uint32_t kDefaultPageSize = 256;
constexpr uint32_t kDefaultPages = 16;

struct FlashState {
    std::vector<uint8_t> image = std::vector<uint8_t>(kDefaultPageSize * kDefaultPages, 0xFF);
    uint32_t page_size = kDefaultPageSize;
    std::string path;
    bool sync = true;
    std::optional<uint64_t> budget; /* operations left before the power cut */
    uint64_t ops = 0;               /* octets programmed and pages erased */
    std::vector<StoreEvent> events;
    mesh_flash_if_t flash_if{};
};

FlashState &flash_state()
{
    static FlashState s;
    return s;
}

/* Writes the octets through to the file, at their offset. */
void file_write(size_t offset, const uint8_t *p, size_t n)
{
    FlashState &s = flash_state();
    if (s.path.empty())
        return;
    int fd = ::open(s.path.c_str(), O_WRONLY);
    if (fd < 0)
        return;
    ssize_t w = ::pwrite(fd, p, n, off_t(offset));
    (void)w;
    if (s.sync)
        ::fdatasync(fd);
    ::close(fd);
}

/* One unit of the power-cut budget; false once the power is gone. */
bool spend()
{
    FlashState &s = flash_state();
    if (s.budget) {
        if (*s.budget == 0)
            return false;
        --*s.budget;
    }
    s.ops++;
    return true;
}

bool flash_read(uint32_t offset, void *pdata, uint32_t len)
{
    FlashState &s = flash_state();
    if (uint64_t(offset) + len > s.image.size())
        return false;
    std::memcpy(pdata, &s.image[offset], len);
    return true;
}

bool flash_program(uint32_t offset, const void *pdata, uint32_t len)
{
    FlashState &s = flash_state();
    if (uint64_t(offset) + len > s.image.size())
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(pdata);
    uint32_t done = 0;
    bool ok = true;
    for (; done < len; ++done) {
        if (!spend()) {
            ok = false;
            break;
        }
        s.image[offset + done] &= p[done]; /* bits only go from 1 to 0 */
    }
    file_write(offset, &s.image[offset], done);
    return ok;
}

bool flash_erase(uint32_t offset)
{
    FlashState &s = flash_state();
    if (offset % s.page_size != 0 || uint64_t(offset) + s.page_size > s.image.size() || !spend())
        return false;
    std::memset(&s.image[offset], 0xFF, s.page_size);
    file_write(offset, &s.image[offset], s.page_size);
    return true;
}

void store_event(flash_params_type_t type, uint32_t value, bool accepted)
{
    flash_state().events.push_back(StoreEvent{type, accepted, value});
}

/* (Re)attaches the stack's storage to the flash as it is now. */
void mount()
{
    FlashState &s = flash_state();
    s.flash_if.read = flash_read;
    s.flash_if.program = flash_program;
    s.flash_if.erase = flash_erase;
    s.flash_if.page_size = s.page_size;
    s.flash_if.size = uint32_t(s.image.size());
    mesh_flash_store_cb_set(store_event);
    mesh_flash_attach(&s.flash_if);
}

bool geometry_ok(size_t size, uint32_t page_size)
{
    return page_size > 0 && size > 0 && size % (2 * size_t(page_size)) == 0;
}

}  // namespace

namespace storage {

const char *state_name(State state)
{
    switch (state) {
    case State::empty: return "empty";
    case State::ok: return "ok";
    case State::torn: return "torn";
    case State::corrupt: return "corrupt";
    case State::bad_version: return "bad_version";
    case State::not_ours: return "not_ours";
    }
    return "?";
}

bool file_read(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace storage

const std::vector<StoreEvent> &flash_events()
{
    return flash_state().events;
}

void flash_events_clear()
{
    flash_state().events.clear();
}

size_t flash_store_count(flash_params_type_t type)
{
    size_t n = 0;
    for (const StoreEvent &e : flash_state().events)
        n += (e.type == type && e.accepted) ? 1 : 0;
    return n;
}

void flash_reset()
{
    flash_state() = FlashState();
    mount();
}

bool flash_set_geometry(uint32_t page_size, uint32_t pages)
{
    FlashState &s = flash_state();
    if (!geometry_ok(size_t(page_size) * pages, page_size))
        return false;
    s.page_size = page_size;
    s.image.assign(size_t(page_size) * pages, 0xFF);
    if (!s.path.empty())
        file_write(0, s.image.data(), s.image.size());
    mount();
    return true;
}

bool flash_attach_file(const std::string &path)
{
    FlashState &s = flash_state();
    std::vector<uint8_t> image;
    if (!storage::file_read(path, image)) {
        /* No file yet: it starts as the flash is now. */
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return false;
        bool ok = std::fwrite(s.image.data(), 1, s.image.size(), f) == s.image.size();
        ok = std::fclose(f) == 0 && ok;
        if (!ok)
            return false;
        s.path = path;
        return true;
    }
    if (!geometry_ok(image.size(), s.page_size))
        return false;
    s.image = std::move(image);
    s.path = path;
    mount();
    return true;
}

const std::vector<uint8_t> &flash_image()
{
    return flash_state().image;
}

storage::Check flash_load_image(const std::vector<uint8_t> &image)
{
    FlashState &s = flash_state();
    if (geometry_ok(image.size(), s.page_size))
        s.image = image;
    mount();
    return flash_check();
}

storage::Check flash_check()
{
    mesh_storage_info_t info;
    mesh_storage_info(&info);
    storage::Check c;
    switch (info.state) {
    case MESH_STORAGE_STATE_OK: c.state = storage::State::ok; break;
    case MESH_STORAGE_STATE_TORN: c.state = storage::State::torn; break;
    case MESH_STORAGE_STATE_CORRUPT: c.state = storage::State::corrupt; break;
    case MESH_STORAGE_STATE_BAD_VERSION: c.state = storage::State::bad_version; break;
    case MESH_STORAGE_STATE_NOT_OURS: c.state = storage::State::not_ours; break;
    default: c.state = storage::State::empty; break;
    }
    c.offset = info.offset;
    c.writes = info.writes;
    c.bank = info.bank;
    c.generation = info.generation;
    return c;
}

void flash_set_sync(bool sync)
{
    flash_state().sync = sync;
}

uint64_t flash_compactions()
{
    mesh_storage_info_t info;
    mesh_storage_info(&info);
    return info.compactions;
}

void flash_cut_after(uint64_t ops)
{
    flash_state().budget = ops;
}

void flash_power_on()
{
    flash_state().budget.reset();
    mount();
}

uint64_t flash_ops()
{
    return flash_state().ops;
}

std::optional<std::vector<uint8_t>> flash_item(flash_params_type_t type, uint16_t index)
{
    std::vector<uint8_t> buf(MESH_FLASH_ITEM_SIZE_MAX);
    int32_t len = mesh_storage_find(uint8_t(type), index, buf.data(), uint16_t(buf.size()));
    if (len < 0)
        return std::nullopt;
    buf.resize(size_t(len));
    return buf;
}

bool flash_has(flash_params_type_t type, uint16_t index)
{
    return flash_item(type, index).has_value();
}

namespace {

uint32_t le32(const std::vector<uint8_t> &d)
{
    return d.size() < 4 ? 0 : uint32_t(d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24));
}

/* The later of the two items that hold the IV state. */
std::optional<std::vector<uint8_t>> iv_item()
{
    struct Last {
        std::optional<std::vector<uint8_t>> data;
    } last;
    mesh_storage_walk(
        [](const mesh_storage_record_t *prec, void *ctx) {
            if (prec->type == MESH_FLASH_PARAMS_IV_INDEX ||
                prec->type == MESH_FLASH_PARAMS_IV_UPDATE_FLAG) {
                std::vector<uint8_t> d(prec->len);
                mesh_storage_read(prec, d.data(), prec->len);
                static_cast<Last *>(ctx)->data = d;
            }
            return true;
        },
        &last);
    return last.data;
}

}  // namespace

std::optional<uint32_t> flash_seq()
{
    auto d = flash_item(MESH_FLASH_PARAMS_SEQ);
    if (!d)
        return std::nullopt;
    return le32(*d);
}

std::optional<uint32_t> flash_iv_index()
{
    auto d = iv_item();
    if (!d)
        return std::nullopt;
    return le32(*d);
}

std::optional<bool> flash_iv_update_flag()
{
    auto d = iv_item();
    if (!d || d->size() < 5)
        return std::nullopt;
    return (*d)[4] != 0;
}

}  // namespace host_mesh
