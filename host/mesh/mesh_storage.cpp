/* Storage engine of the host mesh storage: record log format, checks and file I/O. */
#include "mesh_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host_mesh {
namespace storage {
namespace {

constexpr char kMagic[4] = {'K', 'M', 'S', 'H'};

std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}

uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

/* Makes a rename inside the directory of path durable. */
void sync_dir(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc)
{
    static const std::array<uint32_t, 256> table = make_crc_table();
    crc = ~crc;
    for (size_t i = 0; i < len; ++i)
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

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

std::vector<uint8_t> header()
{
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    put16(out, kStorageVersion);
    put16(out, uint16_t(kHeaderSize));
    put32(out, 0);
    put32(out, crc32(out.data(), out.size()));
    return out;
}

std::vector<uint8_t> encode_batch(const std::vector<Record> &records)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        size_t start = out.size();
        out.push_back(kRecordMark);
        out.push_back(r.type);
        put16(out, r.index);
        put16(out, uint16_t(r.data.size()));
        out.push_back(i + 1 < records.size() ? kFlagMore : 0);
        out.push_back(0);
        put32(out, crc32(&out[start], 8));
        out.insert(out.end(), r.data.begin(), r.data.end());
        put32(out, crc32(&out[start], out.size() - start));
    }
    return out;
}

Check parse(const std::vector<uint8_t> &image, std::vector<Record> *records)
{
    Check check;
    const std::vector<uint8_t> ours = header();
    if (image.empty())
        return check;
    if (image.size() < kHeaderSize) {
        /* A file cut while its header was written holds nothing yet; anything else
         * this short is not ours. */
        bool prefix = std::memcmp(image.data(), ours.data(), image.size()) == 0;
        check.state = prefix ? State::empty : State::not_ours;
        return check;
    }
    if (std::memcmp(image.data(), kMagic, sizeof(kMagic)) != 0) {
        check.state = State::not_ours;
        return check;
    }
    if (crc32(image.data(), 12) != get32(&image[12]) || get16(&image[6]) != kHeaderSize) {
        check.state = State::corrupt;
        return check;
    }
    if (get16(&image[4]) != kStorageVersion) {
        check.state = State::bad_version;
        return check;
    }

    std::vector<Record> batch;
    size_t batch_start = kHeaderSize;
    size_t pos = kHeaderSize;
    check.good_end = kHeaderSize;
    check.state = State::ok;
    while (pos < image.size()) {
        const uint8_t *p = &image[pos];
        size_t left = image.size() - pos;
        if (left < 12) {
            check.state = State::torn;
            break;
        }
        if (p[0] != kRecordMark || crc32(p, 8) != get32(p + 8)) {
            check.state = State::corrupt;
            check.offset = pos;
            return check;
        }
        size_t len = get16(p + 4);
        if (left < kRecordOverhead + len) {
            check.state = State::torn;
            break;
        }
        if (crc32(p, 12 + len) != get32(p + 12 + len)) {
            check.state = State::corrupt;
            check.offset = pos;
            return check;
        }
        Record r;
        r.type = p[1];
        r.index = get16(p + 2);
        r.data.assign(p + 12, p + 12 + len);
        batch.push_back(std::move(r));
        pos += kRecordOverhead + len;
        if ((p[6] & kFlagMore) == 0) {
            if (records != nullptr)
                records->insert(records->end(), batch.begin(), batch.end());
            batch.clear();
            check.writes++;
            check.good_end = pos;
            batch_start = pos;
        }
    }
    /* A batch still open at the end of the image is a write that did not finish. */
    if (check.state == State::ok && !batch.empty())
        check.state = State::torn;
    check.offset = check.state == State::torn ? batch_start : image.size();
    return check;
}

bool file_read(const std::string &path, std::vector<uint8_t> &out)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    out.clear();
    uint8_t buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return ok;
}

bool file_append(const std::string &path, size_t offset, const std::vector<uint8_t> &data,
                 bool sync)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, off_t(offset)) == 0 && ::lseek(fd, off_t(offset), SEEK_SET) >= 0 &&
              write_all(fd, data.data(), data.size());
    if (ok && sync)
        ok = ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool file_replace(const std::string &path, const std::vector<uint8_t> &data, bool sync)
{
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data.data(), data.size());
    if (ok && sync)
        ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    if (sync)
        sync_dir(path);
    return true;
}

}  // namespace storage
}  // namespace host_mesh
