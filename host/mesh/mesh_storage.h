/*
 * Storage engine of the host mesh storage: an append-only log of records kept as one
 * octet image (in memory, and mirrored in a per-node file when one is attached).
 *
 * Layout (all multi-octet fields little-endian):
 *
 *   file header, 16 octets
 *     0  "KMSH"
 *     4  u16 format version (kStorageVersion)
 *     6  u16 header size (16)
 *     8  u32 reserved, 0
 *    12  u32 CRC-32 of octets 0-11
 *   then records, each 16 octets + payload
 *     0  u8  0xA5
 *     1  u8  item type
 *     2  u16 entry index
 *     4  u16 payload length n
 *     6  u8  flags: bit 0 set when the next record belongs to the same write
 *     7  u8  reserved, 0
 *     8  u32 CRC-32 of octets 0-7
 *    12  payload, n octets
 *  12+n  u32 CRC-32 of octets 0 .. 11+n
 *
 * A write appends one batch of records; only a batch whose last record (flag bit 0
 * clear) is complete counts. A power cut during a write can only shorten the file
 * inside the batch being appended, so reading back yields the items as they were
 * before that write (the torn tail is reported and cut off) or after it. Any other
 * damage - a changed octet anywhere, a header that is not ours, an unknown version -
 * fails a check and the whole image is refused. The file is created and compacted by
 * writing a complete new file beside it and renaming it over the old one.
 *
 * CRC-32 is the one of IEEE 802.3 / zlib (reflected polynomial 0xEDB88320, initial and
 * final XOR 0xFFFFFFFF).
 */
#ifndef HOST_MESH_STORAGE_H
#define HOST_MESH_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host_mesh {
namespace storage {

constexpr uint16_t kStorageVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordOverhead = 16;
constexpr uint8_t kRecordMark = 0xA5;
constexpr uint8_t kFlagMore = 0x01;

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc = 0);

struct Record {
    uint8_t type = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;
};

enum class State {
    empty,        /* no image, or a header cut short while the file was created */
    ok,           /* every record complete and intact */
    torn,         /* intact up to an incomplete last write, which is left out */
    corrupt,      /* a check failed: refused */
    bad_version,  /* ours, but a format version this reader does not know: refused */
    not_ours,     /* no storage header: refused */
};

const char *state_name(State state);

struct Check {
    State state = State::empty;
    size_t good_end = 0;  /* octets of the image that hold complete writes */
    size_t offset = 0;    /* where the damage or the torn tail starts */
    size_t writes = 0;    /* complete writes (batches) */
};

/* The file header of this format. */
std::vector<uint8_t> header();
/* One write: the records in order, all but the last flagged as continued. */
std::vector<uint8_t> encode_batch(const std::vector<Record> &records);
/* Checks an image; the records of its complete writes are appended to *records in
 * image order (only when the state is ok or torn). */
Check parse(const std::vector<uint8_t> &image, std::vector<Record> *records);

/* ---- the per-node file ---- */

/* Reads the whole file; false when it cannot be opened or read. */
bool file_read(const std::string &path, std::vector<uint8_t> &out);
/* Appends octets at offset (the file is cut to offset first, dropping a torn tail);
 * with sync the data reaches the disk before the call returns. */
bool file_append(const std::string &path, size_t offset, const std::vector<uint8_t> &data,
                 bool sync);
/* Replaces the file by a complete new one: written to path + ".new", synchronised,
 * then renamed over path, so the old or the new file exists at every moment. */
bool file_replace(const std::string &path, const std::vector<uint8_t> &data, bool sync);

}  // namespace storage
}  // namespace host_mesh

#endif
