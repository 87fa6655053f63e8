/* Storage engine: a record log in two banks of page-erasable flash (see mesh_storage.h). */
#include "mesh_storage.h"

#include <string.h>

#include "platform_diagnose.h"

#define MM_ID MM_FLASH

/* Octets moved through RAM at a time. */
#define STORAGE_CHUNK   32u
#define STORAGE_NO_BANK 0xFFu

typedef struct
{
    uint8_t mark;
    uint8_t type;
    uint16_t index;
    uint16_t len;
    uint8_t flags;
    uint8_t commit;
    uint32_t crc;
} storage_rec_hdr_t;

typedef enum
{
    HDR_VALID,
    HDR_ERASED,
    HDR_BAD_VERSION,
    HDR_FOREIGN,
    HDR_DAMAGED
} storage_hdr_kind_t;

typedef struct
{
    mesh_flash_if_t flash;
    bool attached;
    uint32_t bank_size;
    mesh_storage_info_t info;
} storage_t;

static storage_t storage;

static const uint8_t storage_magic[4] = {'K', 'M', 'S', 'H'};

/* ---- octets ---- */

static uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)get16(p) | ((uint32_t)get16(p + 2) << 16);
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

uint32_t mesh_storage_crc32(const uint8_t *pdata, uint32_t len, uint32_t crc)
{
    /* Four bits at a time: a 16-entry table instead of 256. */
    static const uint32_t table[16] = {0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu,
                                       0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
                                       0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
                                       0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu};
    crc = ~crc;
    for (uint32_t i = 0; i < len; i++)
    {
        crc ^= pdata[i];
        crc = (crc >> 4) ^ table[crc & 0x0Fu];
        crc = (crc >> 4) ^ table[crc & 0x0Fu];
    }
    return ~crc;
}

/* ---- flash access ---- */

static uint32_t bank_base(uint8_t bank)
{
    return (uint32_t)bank * storage.bank_size;
}

static bool flash_read(uint32_t offset, void *pbuf, uint32_t len)
{
    return storage.flash.read(offset, pbuf, len);
}

static bool flash_program(uint32_t offset, const void *pbuf, uint32_t len)
{
    if (!storage.flash.program(offset, pbuf, len))
    {
        printe("mesh_storage: fail to program %d octets at 0x%x", len, offset);
        return false;
    }
    return true;
}

/* true when every octet of [offset, offset + len) is erased (a read failure counts as
 * not erased). */
static bool flash_erased(uint32_t offset, uint32_t len)
{
    uint8_t buf[STORAGE_CHUNK];
    while (len > 0)
    {
        uint32_t n = len < STORAGE_CHUNK ? len : STORAGE_CHUNK;
        if (!flash_read(offset, buf, n))
        {
            return false;
        }
        for (uint32_t i = 0; i < n; i++)
        {
            if (buf[i] != 0xFFu)
            {
                return false;
            }
        }
        offset += n;
        len -= n;
    }
    return true;
}

static bool flash_crc(uint32_t offset, uint32_t len, uint32_t *pcrc)
{
    uint8_t buf[STORAGE_CHUNK];
    while (len > 0)
    {
        uint32_t n = len < STORAGE_CHUNK ? len : STORAGE_CHUNK;
        if (!flash_read(offset, buf, n))
        {
            return false;
        }
        *pcrc = mesh_storage_crc32(buf, n, *pcrc);
        offset += n;
        len -= n;
    }
    return true;
}

static bool bank_erase(uint8_t bank)
{
    for (uint32_t off = 0; off < storage.bank_size; off += storage.flash.page_size)
    {
        if (!storage.flash.erase(bank_base(bank) + off))
        {
            printe("mesh_storage: fail to erase the page at 0x%x", bank_base(bank) + off);
            return false;
        }
    }
    return true;
}

/* ---- headers and records ---- */

static storage_hdr_kind_t bank_header(uint8_t bank, uint32_t *pgeneration)
{
    uint8_t h[MESH_STORAGE_HEADER_SIZE];
    if (!flash_read(bank_base(bank), h, sizeof(h)))
    {
        return HDR_DAMAGED;
    }
    bool erased = true;
    for (uint32_t i = 0; i < sizeof(h); i++)
    {
        erased = erased && h[i] == 0xFFu;
    }
    if (erased)
    {
        return HDR_ERASED;
    }
    if (memcmp(h, storage_magic, sizeof(storage_magic)) != 0)
    {
        return HDR_FOREIGN;
    }
    if (mesh_storage_crc32(h, 12, 0) != get32(h + 12) || get16(h + 6) != MESH_STORAGE_HEADER_SIZE)
    {
        return HDR_DAMAGED;
    }
    if (get16(h + 4) != MESH_STORAGE_VERSION)
    {
        return HDR_BAD_VERSION;
    }
    *pgeneration = get32(h + 8);
    return HDR_VALID;
}

static bool bank_header_write(uint8_t bank, uint32_t generation)
{
    uint8_t h[MESH_STORAGE_HEADER_SIZE];
    memcpy(h, storage_magic, sizeof(storage_magic));
    put16(h + 4, MESH_STORAGE_VERSION);
    put16(h + 6, MESH_STORAGE_HEADER_SIZE);
    put32(h + 8, generation);
    put32(h + 12, mesh_storage_crc32(h, 12, 0));
    return flash_program(bank_base(bank), h, sizeof(h));
}

static bool rec_hdr_read(uint32_t offset, storage_rec_hdr_t *phdr, uint8_t raw[12])
{
    if (!flash_read(offset, raw, 12))
    {
        return false;
    }
    phdr->mark = raw[0];
    phdr->type = raw[1];
    phdr->index = get16(raw + 2);
    phdr->len = get16(raw + 4);
    phdr->flags = raw[6];
    phdr->commit = raw[7];
    phdr->crc = get32(raw + 8);
    return true;
}

static void rec_hdr_build(uint8_t raw[12], uint8_t type, uint16_t index, uint16_t len,
                          uint8_t flags)
{
    raw[0] = MESH_STORAGE_RECORD_MARK;
    raw[1] = type;
    put16(raw + 2, index);
    put16(raw + 4, len);
    raw[6] = flags;
    raw[7] = 0xFFu;
    put32(raw + 8, mesh_storage_crc32(raw, 7, 0));
}

/*
 * Reads the log of the active bank: how far the committed writes go, and whether what
 * follows is erased flash, an unfinished write (torn) or damage.
 */
static void bank_parse(void)
{
    mesh_storage_info_t *pinfo = &storage.info;
    uint32_t base = bank_base(pinfo->bank);
    uint32_t pos = MESH_STORAGE_HEADER_SIZE;
    uint32_t batch_start = pos;
    pinfo->good_end = pos;
    pinfo->writes = 0;
    pinfo->state = MESH_STORAGE_STATE_OK;
    while (pos < storage.bank_size)
    {
        if (flash_erased(base + pos, storage.bank_size - pos))
        {
            break;
        }
        storage_rec_hdr_t hdr;
        uint8_t raw[12];
        bool hdr_ok = pos + MESH_STORAGE_RECORD_OVERHEAD <= storage.bank_size &&
                      rec_hdr_read(base + pos, &hdr, raw) && hdr.mark == MESH_STORAGE_RECORD_MARK &&
                      mesh_storage_crc32(raw, 7, 0) == hdr.crc;
        uint32_t end = hdr_ok ? pos + MESH_STORAGE_RECORD_OVERHEAD + hdr.len : storage.bank_size;
        if (hdr_ok && end <= storage.bank_size)
        {
            bool last = (hdr.flags & MESH_STORAGE_FLAG_MORE) == 0;
            uint32_t crc = mesh_storage_crc32(raw, 7, 0);
            uint8_t tail[4];
            if (flash_crc(base + pos + 12, hdr.len, &crc) && flash_read(base + end - 4, tail, 4) &&
                crc == get32(tail) && hdr.commit == (last ? 0x00u : 0xFFu))
            {
                pos = end;
                if (last)
                {
                    pinfo->writes++;
                    pinfo->good_end = pos;
                    batch_start = pos;
                }
                continue;
            }
        }
        /*
         * A record that fails. Programming goes from low to high addresses and a write's
         * commit comes last, so an unfinished write is followed by erased flash only:
         * behind its (intact) header's end when the header holds, behind the header
         * when even the header was cut. Anything else is damage.
         */
        bool torn;
        if (hdr_ok)
        {
            if (end > storage.bank_size)
            {
                end = storage.bank_size;
            }
            torn = hdr.commit != 0x00u && flash_erased(base + end, storage.bank_size - end);
        }
        else
        {
            uint32_t after = pos + 12 < storage.bank_size ? pos + 12 : storage.bank_size;
            torn = flash_erased(base + after, storage.bank_size - after);
        }
        if (torn)
        {
            pinfo->state = MESH_STORAGE_STATE_TORN;
            pinfo->offset = base + batch_start;
        }
        else
        {
            pinfo->state = MESH_STORAGE_STATE_CORRUPT;
            pinfo->offset = base + pos;
        }
        return;
    }
    /* A write whose records are all there but whose commit never came. */
    if (batch_start != pos)
    {
        pinfo->state = MESH_STORAGE_STATE_TORN;
        pinfo->offset = base + batch_start;
        return;
    }
    pinfo->offset = base + pos;
}

bool mesh_storage_mount(const mesh_flash_if_t *pflash)
{
    uint32_t compactions = storage.info.compactions;
    memset(&storage, 0, sizeof(storage));
    storage.info.compactions = compactions;
    storage.info.bank = STORAGE_NO_BANK;
    if (pflash == NULL)
    {
        return true;
    }
    if (pflash->read == NULL || pflash->program == NULL || pflash->erase == NULL ||
        pflash->page_size == 0 || pflash->size == 0 ||
        pflash->size % (2 * pflash->page_size) != 0 ||
        pflash->size / 2 < MESH_STORAGE_HEADER_SIZE + MESH_STORAGE_RECORD_OVERHEAD + 1)
    {
        printe("mesh_storage_mount: unusable flash window of %d octets, page %d", pflash->size,
               pflash->page_size);
        return false;
    }
    storage.flash = *pflash;
    storage.attached = true;
    storage.bank_size = pflash->size / 2;

    uint32_t gen[2] = {0, 0};
    storage_hdr_kind_t kind[2] = {bank_header(0, &gen[0]), bank_header(1, &gen[1])};
    int8_t active = -1;
    for (uint8_t b = 0; b < 2; b++)
    {
        if (kind[b] == HDR_VALID && (active < 0 || (int32_t)(gen[b] - gen[(uint8_t)active]) > 0))
        {
            active = (int8_t)b;
        }
    }
    if (active >= 0)
    {
        storage.info.bank = (uint8_t)active;
        storage.info.generation = gen[(uint8_t)active];
        bank_parse();
        return true;
    }
    /* No usable bank. Nothing was ever committed when everything behind the headers is
     * erased (a header may have been cut while the very first one was written). */
    if (kind[0] == HDR_BAD_VERSION || kind[1] == HDR_BAD_VERSION)
    {
        storage.info.state = MESH_STORAGE_STATE_BAD_VERSION;
    }
    else if (kind[0] == HDR_FOREIGN || kind[1] == HDR_FOREIGN)
    {
        storage.info.state = MESH_STORAGE_STATE_NOT_OURS;
    }
    else if (flash_erased(MESH_STORAGE_HEADER_SIZE, storage.bank_size - MESH_STORAGE_HEADER_SIZE) &&
             flash_erased(storage.bank_size + MESH_STORAGE_HEADER_SIZE,
                          storage.bank_size - MESH_STORAGE_HEADER_SIZE))
    {
        storage.info.state = MESH_STORAGE_STATE_EMPTY;
    }
    else
    {
        storage.info.state = MESH_STORAGE_STATE_CORRUPT;
    }
    return true;
}

void mesh_storage_info(mesh_storage_info_t *pinfo)
{
    *pinfo = storage.info;
}

bool mesh_storage_readable(void)
{
    return storage.attached && (storage.info.state == MESH_STORAGE_STATE_EMPTY ||
                                storage.info.state == MESH_STORAGE_STATE_OK ||
                                storage.info.state == MESH_STORAGE_STATE_TORN);
}

/* ---- walking the committed records ---- */

/* true when no later committed record of the active bank has the same (type, index). */
static bool rec_is_last(uint32_t next, uint8_t type, uint16_t index)
{
    uint32_t base = bank_base(storage.info.bank);
    while (next < storage.info.good_end)
    {
        storage_rec_hdr_t hdr;
        uint8_t raw[12];
        if (!rec_hdr_read(base + next, &hdr, raw))
        {
            return true;
        }
        if (hdr.type == type && hdr.index == index)
        {
            return false;
        }
        next += MESH_STORAGE_RECORD_OVERHEAD + hdr.len;
    }
    return true;
}

uint32_t mesh_storage_walk(mesh_storage_visit_pf pf_visit, void *ctx)
{
    if (!mesh_storage_readable() || storage.info.bank == STORAGE_NO_BANK)
    {
        return 0;
    }
    uint32_t base = bank_base(storage.info.bank);
    uint32_t pos = MESH_STORAGE_HEADER_SIZE;
    uint32_t visited = 0;
    while (pos < storage.info.good_end)
    {
        storage_rec_hdr_t hdr;
        uint8_t raw[12];
        if (!rec_hdr_read(base + pos, &hdr, raw))
        {
            break;
        }
        uint32_t next = pos + MESH_STORAGE_RECORD_OVERHEAD + hdr.len;
        if (rec_is_last(next, hdr.type, hdr.index))
        {
            mesh_storage_record_t rec = {hdr.type, hdr.index, hdr.len, base + pos + 12};
            visited++;
            if (!pf_visit(&rec, ctx))
            {
                break;
            }
        }
        pos = next;
    }
    return visited;
}

bool mesh_storage_read(const mesh_storage_record_t *prec, uint8_t *pbuf, uint16_t max)
{
    return flash_read(prec->offset, pbuf, prec->len < max ? prec->len : max);
}

typedef struct
{
    uint8_t type;
    uint16_t index;
    uint8_t *pbuf;
    uint16_t max;
    int32_t len;
} storage_find_t;

static bool storage_find_visit(const mesh_storage_record_t *prec, void *ctx)
{
    storage_find_t *pfind = (storage_find_t *)ctx;
    if (prec->type == pfind->type && prec->index == pfind->index)
    {
        pfind->len = mesh_storage_read(prec, pfind->pbuf, pfind->max) ? prec->len : -1;
        return false;
    }
    return true;
}

int32_t mesh_storage_find(uint8_t type, uint16_t index, uint8_t *pbuf, uint16_t max)
{
    storage_find_t find = {type, index, pbuf, max, -1};
    mesh_storage_walk(storage_find_visit, &find);
    return find.len;
}

/* ---- writing ---- */

/* Programs one record with its commit octet erased; the payload comes from RAM
 * (psrc) or from the flash (src_offset). */
static bool rec_program(uint32_t offset, uint8_t type, uint16_t index, uint16_t len, uint8_t flags,
                        const uint8_t *psrc, uint32_t src_offset)
{
    uint8_t raw[12];
    rec_hdr_build(raw, type, index, len, flags);
    uint32_t crc = mesh_storage_crc32(raw, 7, 0);
    if (!flash_program(offset, raw, sizeof(raw)))
    {
        return false;
    }
    uint8_t buf[STORAGE_CHUNK];
    for (uint32_t done = 0; done < len;)
    {
        uint32_t n = len - done < STORAGE_CHUNK ? len - done : STORAGE_CHUNK;
        if (psrc != NULL)
        {
            memcpy(buf, psrc + done, n);
        }
        else if (!flash_read(src_offset + done, buf, n))
        {
            return false;
        }
        crc = mesh_storage_crc32(buf, n, crc);
        if (!flash_program(offset + 12 + done, buf, n))
        {
            return false;
        }
        done += n;
    }
    uint8_t tail[4];
    put32(tail, crc);
    return flash_program(offset + 12 + len, tail, 4);
}

static bool rec_commit(uint32_t offset)
{
    uint8_t commit = 0x00u;
    return flash_program(offset + 7, &commit, 1);
}

typedef struct
{
    uint8_t target;
    uint32_t pos;
    uint32_t count; /* records to copy */
    uint32_t copied;
    uint32_t last_pos; /* of the last record copied */
    bool ok;
} storage_copy_t;

static bool storage_count_visit(const mesh_storage_record_t *prec, void *ctx)
{
    (void)prec;
    ((storage_copy_t *)ctx)->count++;
    return true;
}

static bool storage_copy_visit(const mesh_storage_record_t *prec, void *ctx)
{
    storage_copy_t *pcopy = (storage_copy_t *)ctx;
    if (pcopy->pos + MESH_STORAGE_RECORD_OVERHEAD + prec->len > storage.bank_size)
    {
        pcopy->ok = false;
        return false;
    }
    pcopy->copied++;
    uint8_t flags = pcopy->copied < pcopy->count ? MESH_STORAGE_FLAG_MORE : 0;
    if (!rec_program(bank_base(pcopy->target) + pcopy->pos, prec->type, prec->index, prec->len,
                     flags, NULL, prec->offset))
    {
        pcopy->ok = false;
        return false;
    }
    pcopy->last_pos = pcopy->pos;
    pcopy->pos += MESH_STORAGE_RECORD_OVERHEAD + prec->len;
    return true;
}

/*
 * Fills the other bank with the last value of every committed item (nothing when
 * keep is false, or when the active bank cannot be read) and makes it active: erased,
 * records programmed, their write committed, and the header programmed last.
 */
static bool storage_new_bank(bool keep)
{
    bool have_active = storage.info.bank != STORAGE_NO_BANK;
    uint8_t target = have_active ? (uint8_t)(storage.info.bank ^ 1u) : 0;
    uint32_t generation = have_active ? storage.info.generation + 1u : 1u;
    storage_copy_t copy;
    memset(&copy, 0, sizeof(copy));
    copy.target = target;
    copy.pos = MESH_STORAGE_HEADER_SIZE;
    copy.ok = true;
    keep = keep && mesh_storage_readable() && have_active;
    if (!bank_erase(target))
    {
        return false;
    }
    if (keep)
    {
        mesh_storage_walk(storage_count_visit, &copy);
        mesh_storage_walk(storage_copy_visit, &copy);
        if (!copy.ok || (copy.copied > 0 && !rec_commit(bank_base(target) + copy.last_pos)))
        {
            return false;
        }
    }
    if (!bank_header_write(target, generation))
    {
        return false;
    }
    /* The old bank goes at once, so that a damaged header of the new one can never
     * bring older items back. A cut before it is done leaves both banks valid, and the
     * newer generation wins. */
    if (have_active && !bank_erase((uint8_t)(target ^ 1u)))
    {
        printw("mesh_storage: the old bank %d could not be erased", target ^ 1u);
    }
    storage.info.bank = target;
    storage.info.generation = generation;
    storage.info.state = MESH_STORAGE_STATE_OK;
    storage.info.good_end = copy.pos;
    storage.info.offset = bank_base(target) + copy.pos;
    storage.info.writes = copy.copied > 0 ? 1 : 0;
    storage.info.compactions++;
    printi("mesh_storage: bank %d active, generation %d, %d items kept", target, generation,
           copy.copied);
    return true;
}

bool mesh_storage_write(const mesh_storage_item_t *pitems, uint8_t count)
{
    if (!storage.attached || count == 0)
    {
        return false;
    }
    uint32_t need = 0;
    for (uint8_t i = 0; i < count; i++)
    {
        need += MESH_STORAGE_RECORD_OVERHEAD + pitems[i].len;
    }
    switch (storage.info.state)
    {
    case MESH_STORAGE_STATE_OK:
        break;
    case MESH_STORAGE_STATE_TORN:
        /* Nothing goes behind an unfinished write: what is committed moves first. */
        if (!storage_new_bank(true))
        {
            return false;
        }
        break;
    default:
        /* Nothing intact to add to: a new bank holds what is stored from now on. */
        if (!storage_new_bank(false))
        {
            return false;
        }
        break;
    }
    if (storage.info.good_end + need > storage.bank_size)
    {
        if (!storage_new_bank(true))
        {
            return false;
        }
        if (storage.info.good_end + need > storage.bank_size)
        {
            printe("mesh_storage_write: fail, %d octets do not fit the bank", need);
            return false;
        }
    }
    uint32_t base = bank_base(storage.info.bank);
    uint32_t pos = storage.info.good_end;
    uint32_t last_pos = pos;
    for (uint8_t i = 0; i < count; i++)
    {
        last_pos = pos;
        if (!rec_program(base + pos, pitems[i].type, pitems[i].index, pitems[i].len,
                         i + 1 < count ? MESH_STORAGE_FLAG_MORE : 0, pitems[i].pdata, 0))
        {
            storage.info.state = MESH_STORAGE_STATE_TORN;
            storage.info.offset = base + storage.info.good_end;
            return false;
        }
        pos += MESH_STORAGE_RECORD_OVERHEAD + pitems[i].len;
    }
    if (!rec_commit(base + last_pos))
    {
        storage.info.state = MESH_STORAGE_STATE_TORN;
        storage.info.offset = base + storage.info.good_end;
        return false;
    }
    storage.info.good_end = pos;
    storage.info.offset = base + pos;
    storage.info.writes++;
    return true;
}

bool mesh_storage_clear(void)
{
    return storage.attached && storage_new_bank(false);
}
