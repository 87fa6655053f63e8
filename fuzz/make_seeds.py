#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<name>/seed-*).

Run from anywhere; the seeds are small, hand-made inputs in each target's input format
(see the comment at the top of each fuzz_<name>.cpp). The RSA keys of corpus/rsa_key were
made once with the openssl command line and are kept as they are; crash reproducers
(crash-*) are never touched here.
"""
import hashlib
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# ---- AES key file ----
K = ["00112233445566778899aabbccddeeff", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
     "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "fedcba9876543210fedcba9876543210",
     "5061737377307264313233343536373a"]
put("aes_key_file", "all-slots.json", json.dumps(dict(zip(["EEK", "SCEK", "OCEK", "DECK", "PASSWORD"], K)), indent=1))
put("aes_key_file", "mixed-case.json", '{"ocek": "%s", "Deck": "%s", "password": "%s"}' % (K[2], K[3], K[4]))
put("aes_key_file", "short-value.json", '{"OCEK": "%s", "DECK": "0011"}' % K[2])
put("aes_key_file", "length-31.json", '{"OCEK": "%s"}' % K[2][:31])
put("aes_key_file", "length-33-stops.json", '{"EEK": "%s", "SCEK": "%s0", "OCEK": "%s"}' % (K[0], K[1], K[2]))
put("aes_key_file", "not-text.json", '{"OCEK": 1234567890, "DECK": null}')
put("aes_key_file", "non-hex.json", '{"OCEK": "0011zz33445566778899aabbccddeeff", "EEK": "%s"}' % K[0])
put("aes_key_file", "nested.json", '{"keys": {"OCEK": "%s"}, "list": ["DECK"], "OCEK": "%s"}' % (K[1], K[2]))
put("aes_key_file", "duplicate.json", '{"OCEK": "%s", "OCEK": "%s"}' % (K[1], K[2]))
put("aes_key_file", "array.json", '["%s"]' % K[0])
put("aes_key_file", "broken.json", '{"OCEK": "%s"' % K[0])
put("aes_key_file", "trailing-text.json", '{"OCEK": "%s"}xyz' % K[2])
put("aes_key_file", "trailing-space.json", '{"OCEK": "%s"} \r\n\t\n' % K[2])
put("aes_key_file", "second-value.json", '{"OCEK": "%s"}\n{"DECK": "%s"}' % (K[2], K[3]))


# ---- header area helpers ----
def header_area(flags=0xFFF0, img_id=0x2794, secure_ver=0, img_ver=0xFFFFFFFF, flash_addr=0xFFFFFFFF,
                region_addr=0xFFFFFFFF, region_len=0xFFFFFFFF, payload_size=0):
    h = bytearray(b"\xff" * 1024)
    h[0] = 5
    h[1] = secure_ver
    struct.pack_into("<HHHI", h, 2, flags, img_id, 0, payload_size)
    struct.pack_into("<III", h, 32, region_addr, region_len, flash_addr)
    struct.pack_into("<I", h, 96, img_ver)
    return bytes(h)


def payload(n, start=0):
    return bytes((start + 7 * i) & 0xFF for i in range(n))


# ---- mp.ini ----
def mp_input(image, ini):
    return struct.pack("<H", len(image)) + image + ini.encode("latin-1")


FULL_INI = """; mass production information
[MandatoryInfo]
BinID = ID_APP_DATA1
Version = 1.2.3.4
Verver = 2
PartNumber = "ZM7401-EVB"

[OptionalInfo]
DependOnConfig = 1.0.0.1
DependOnPatch = 2.1.0.3
DependOnApp = 1.2.3
Comment = first production build
Author = kit
Date = 2024-05-01
Revision = 1f
"""
put("mp_ini", "app-data.bin", mp_input(header_area(img_id=0x2794) + payload(40), FULL_INI))
put("mp_ini", "code-image.bin", mp_input(
    header_area(flags=0xFFFA, img_id=0x2793, secure_ver=2, img_ver=0x01020304, flash_addr=0x01801000) + payload(16),
    FULL_INI.replace("ID_APP_DATA1", "ID_APP")))
put("mp_ini", "byte-version.bin", mp_input(payload(10),
    "\xef\xbb\xbf[mandatoryinfo]\r\nbinid=ID_CONFIG\r\nVERSION=1.2.3.4\r\nverver=1\r\npartnumber=P1\r\n"))
put("mp_ini", "bad-version.bin", mp_input(b"", "[MandatoryInfo]\nBinID=ID_PATCH\nVersion=1..2.3.300\nVerver=1\nPartNumber=X\n"))
put("mp_ini", "lower-binid.bin", mp_input(payload(4), "[MandatoryInfo]\nBinID=id_app\nVersion=1.2.3.4\nPartNumber=X\n"))
put("mp_ini", "long-part.bin", mp_input(payload(4), "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=%s\n" % ("P" * 32)))
put("mp_ini", "too-big.bin", mp_input(payload(8), "[MandatoryInfo]\nBinID=ID_DSP_SYS\nVersion=9.9.9.9\nPartNumber=X\n"
                                      "[OptionalInfo]\nComment=%s\nAuthor=%s\nDate=%s\n" % ("c" * 200, "a" * 200, "d" * 200)))
deps = "".join("%s=%d.%d.%d.%d\n" % (k, i, i + 1, i + 2, i + 3) for i, k in enumerate(
    ["DependOnConfig", "DependOnPatch", "DependOnApp", "DependOnAppData", "DependOnAppDataTone", "DependOnAppDataVp",
     "DependOnAppDspParam", "DependOnDspSys", "DependOnDspPatch", "DependOnDspScenario1", "DependOnDspScenario2"]))
put("mp_ini", "all-deps.bin", mp_input(header_area(flash_addr=0x00800000), "[MandatoryInfo]\nBinID=ID_OTA_HEADER\n"
                                       "Version=-1.+2.  3.4x\nPartNumber=\nPartNumber=Z\n[OptionalInfo]\n" + deps +
                                       "Revision='zz'\nComment=''\n"))


# ---- code image header (encryption, then header update) ----
def code_image(flags, region_off=1024, region_len=100, flash_addr=0x01801000, extra=b""):
    return header_area(flags=flags, img_id=0x2793, flash_addr=flash_addr, region_addr=(flash_addr + region_off) & 0xFFFFFFFF,
                       region_len=region_len, payload_size=len(extra)) + extra


put("code_image_header", "plain.bin", code_image(0xFFF0, extra=payload(64)))
for key_type in range(5):
    put("code_image_header", "key-type-%d.bin" % key_type,
        code_image(0xFF82 | (key_type << 4), extra=payload(128, key_type)))
put("code_image_header", "xip-encrypt.bin", code_image(0xFF29, region_off=1040, region_len=33, extra=payload(60)))
put("code_image_header", "xip-and-encrypt.bin", code_image(0xFF03, extra=payload(16)))
put("code_image_header", "key-type-7.bin", code_image(0xFFF2, extra=payload(16)))
put("code_image_header", "region-grows-file.bin", code_image(0xFFA2, region_off=1024, region_len=300, extra=payload(30)))
put("code_image_header", "region-outside.bin", code_image(0xFFA2, region_off=0x00800000, region_len=16))
put("code_image_header", "region-below.bin", code_image(0xFFA2, region_off=-16, region_len=16))
put("code_image_header", "odd-length.bin", code_image(0xFFF0, extra=payload(6)))
put("code_image_header", "header-only.bin", header_area())
put("code_image_header", "short.bin", payload(10))
# Every octet of the header area distinct from its neighbours, so that checksum ranges show.
patterned = bytearray(code_image(0xFFA2, extra=payload(48)))
for i in range(44, 1024):
    if not 96 <= i < 100:
        patterned[i] = (i * 37 + 11) & 0xFF
put("code_image_header", "patterned.bin", bytes(patterned))

# ---- OTA header file ----
put("ota_header", "exact.bin", payload(1008))
put("ota_header", "long.bin", payload(2000, 3))
put("ota_header", "short.bin", payload(1007))

# ---- imgcheck: finished images (option octet, then the file; see fuzz_imgcheck_image.cpp) ----
# The signed seeds (seed-signed-*) were made once by hdrforge with the rsa_key corpus key
# and are kept as they are.
def crc16_arc(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def finished(header, pl, check="crc"):
    img = bytearray(header + pl)
    struct.pack_into("<I", img, 8, len(pl))
    if check == "crc":
        img[372:404] = b"\xff" * 32
        c = crc16_arc(img[1008:], crc16_arc(img[12:752]))
        if c == 0:
            img[372] = 0
            c = crc16_arc(img[1008:], crc16_arc(img[12:752]))
        struct.pack_into("<H", img, 6, c)
    else:
        struct.pack_into("<H", img, 6, 0)
        img[372:404] = hashlib.sha256(bytes(img[12:372] + img[404:752] + img[1008:])).digest()
    return bytes(img)


def element(t, value):
    return struct.pack("<HB", t, len(value)) + value


def mp_wrap(image, bin_id=0x0901, version=0x20003021, part=b"ZM7402-FUZZ", optional=b""):
    hdr = image[:1024] + b"\xff" * max(0, 1024 - len(image))
    img_ver = struct.unpack_from("<I", hdr, 96)[0]
    flash = struct.unpack_from("<I", hdr, 40)[0]
    mp = element(1, struct.pack("<H", bin_id)) + element(2, struct.pack("<I", img_ver if img_ver != 0xFFFFFFFF else version))
    mp += element(3, part + b"\0" + b"\xff" * (31 - len(part))) + element(4, struct.pack("<I", len(image)))
    mp += optional + element(0x11, b"\x01") + element(0x12, hdr[4:6])
    if flash != 0xFFFFFFFF:
        mp += element(0x13, struct.pack("<I", flash & ~0x01000000))
    mp += element(0x14, struct.pack("<I", len(image))) + element(0x15, hdr[1:2])
    mp += element(0x16, struct.pack("<I", img_ver if img_ver != 0xFFFFFFFF else version)) + element(0x22, b"\x02")
    return mp + bytes(512 - len(mp)) + image


DATA = finished(header_area(flags=0xFD70, img_id=0x2794), payload(200))
put("imgcheck_image", "data-crc.bin", b"\x00" + DATA)
put("imgcheck_image", "data-sha256-mp.bin", b"\x00" + mp_wrap(finished(
    header_area(flags=0xFD70, img_id=0x2795, img_ver=0x20003021), payload(64, 5), "sha256"),
    bin_id=0x0902, optional=element(0x20, struct.pack("<HI", 0x0100, 0x08001001)) + element(0x50, b"fuzz seed") +
    element(0xFE, b"\x1f")))
put("imgcheck_image", "data-key-asked.bin", b"\x18" + DATA)
ENC = finished(header_area(flags=0xFFA2, img_id=0x2793, flash_addr=0x01801000, region_addr=0x01801400,
                           region_len=64), payload(1024 + 64, 9))
put("imgcheck_image", "encrypted-ocek-decrypt.bin", b"\x60" + ENC)
put("imgcheck_image", "encrypted-deck-mp.bin", b"\x60" + mp_wrap(finished(header_area(
    flags=0xFFC2, img_id=0x2793, flash_addr=0x01801000, region_addr=0x01801400, region_len=32), payload(1040)),
    bin_id=0x0300))
put("imgcheck_image", "truncated.bin", b"\x00" + DATA[:1100])
put("imgcheck_image", "mp-truncated.bin", b"\x00" + mp_wrap(DATA)[:300])
put("imgcheck_image", "mp-forced.bin", b"\x02" + DATA)
put("imgcheck_image", "ota.bin", b"\x01" + payload(1008, 2))
put("imgcheck_image", "short.bin", b"\x00" + payload(10))
put("imgcheck_image", "empty.bin", b"\x00")


# ---- logdecode: log record streams (piece-size octet, then the stream) and ELF files ----
# seed-target-run.bin is a stream recorded from the log demo firmware on QEMU, and
# logdecode_elf/seed-logdemo.elf that firmware with its debug sections stripped; both are
# kept as they were made.
def crc16_ccitt(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(kind, seq, time_us, info, body):
    inner = struct.pack("<BBQI", kind, seq, time_us, info) + body
    return b"\xa5\x5a" + struct.pack("<H", len(inner)) + inner + struct.pack("<H", crc16_ccitt(struct.pack("<H", len(inner)) + inner))


INFO_APP_I = (33 << 24) | (16 << 16) | (48 << 8) | 2


def fmt(seq, t, addr, *args, info=INFO_APP_I):
    return frame(1, seq, t, info, struct.pack("<IB", addr, len(args)) + b"".join(struct.pack("<I", a & 0xFFFFFFFF) for a in args))


CLEAN = (frame(4, 0, 0, 0, struct.pack("<I", 1) + b"!**MM_COMMON value %d, hex 0x%08x, str %s")
         + fmt(1, 10, 1, -5, 0xBEEF, 0x1000)
         + frame(3, 2, 20, 0x21500000, struct.pack("<I", 7) + bytes(range(12)))
         + fmt(3, 30, 0x80000028, 7)
         + frame(2, 4, 40, 0x21000100, b"direct text")
         + fmt(5, 3600 * 10 ** 6, 0x80000000, 1, 2, 3, 4, 5, 6, ord("c"), 0x1234, 0x1000)
         + fmt(6, 3600 * 10 ** 6 + 1, 0x8000003C, 1, 2, 3, 4))
put("logdecode_stream", "clean.bin", b"\x06" + CLEAN)
put("logdecode_stream", "cut.bin", b"\x00" + CLEAN[:len(CLEAN) - 9])
put("logdecode_stream", "empty.bin", b"\x00")
put("logdecode_stream", "noise.bin", b"\x02" + b"\x13\xa5\x5a\x01\x00" + CLEAN[:50] + b"\xa5\x5a\xff\xff" + CLEAN[50:])
put("logdecode_stream", "flipped.bin", b"\x10" + CLEAN[:40] + bytes([CLEAN[40] ^ 0x20]) + CLEAN[41:])
put("logdecode_stream", "gap-and-unknown.bin", b"\x03" + fmt(0, 0, 0x80000000, 1) + fmt(9, 5, 0x12345678, 2) +
    frame(77, 10, 6, 0, b"xyz") + frame(1, 11, 7, INFO_APP_I, b"\x00\x00\x00\x80\x15"))
put("logdecode_stream", "short-frames.bin", b"\xff" + frame(3, 0, 0, 0, b"\x01") + frame(4, 1, 0, 0, b"") +
    frame(1, 2, 0, 0, b"\x00\x00\x00\x80"))


def elf32(sections, shstrndx=1):
    """A 32-bit little-endian ELF file of the given (name, type, flags, addr, contents)
    sections, after a null section and the section name table."""
    names = b"\0.shstrtab\0"
    name_offs = [0, 1]
    for s in sections:
        name_offs.append(len(names))
        names += s[0] + b"\0"
    allsecs = [(b"", 0, 0, 0, b""), (b".shstrtab", 3, 0, 0, names)] + sections
    data = bytearray(52)
    data[0:7] = b"\x7fELF\x01\x01\x01"
    layout = []
    for s in allsecs:
        layout.append((len(data), len(s[4])))
        data += s[4]
        while len(data) % 4:
            data += b"\0"
    shoff = len(data)
    for i, s in enumerate(allsecs):
        data += struct.pack("<IIIIIIIIII", name_offs[i], s[1], s[2], s[3], layout[i][0], layout[i][1], 0, 0, 4, 0)
    struct.pack_into("<I", data, 0x20, shoff)
    struct.pack_into("<HHH", data, 0x2E, 40, len(allsecs), shstrndx)
    return bytes(data)


TRACE_TEXTS = b"!**MM_BEACON %d %s\0!**MM_TRANSPORT %b\0GAP %u\0"
put("logdecode_elf", "small32.elf", elf32([(b".TRACE", 1, 0, 0x80000000, TRACE_TEXTS),
                                           (b".rodata", 1, 2, 0x1000, b"beacon\0unterminated"),
                                           (b".bss", 8, 3, 0x20000000, b"")]))
put("logdecode_elf", "no-trace.elf", elf32([(b".rodata", 1, 2, 0x1000, b"x\0")]))
put("logdecode_elf", "bad-strtab.elf", elf32([(b".TRACE", 1, 0, 0x80000000, TRACE_TEXTS)], shstrndx=7))
ELF64 = bytearray(64)
ELF64[0:7] = b"\x7fELF\x02\x01\x01"
put("logdecode_elf", "header64-only.elf", bytes(ELF64))


# ---- lekit upward messages (record stream; see fuzz_lekit_btif.cpp) ----
def vendor_rsp(pick, cause, params, opcode=None):
    rec = bytes([0, pick])
    if opcode is not None:
        rec += struct.pack("<H", opcode)
    return rec + struct.pack("<HB", cause, 1) + bytes([len(params)]) + bytes(params)


le, br, plat, lps = 0, 1, 2, 3  # selectors of the four vendor opcodes
put("lekit_btif", "vendor-le.bin", b"".join(vendor_rsp(le, c, p) for c, p in [
    (0, [4]), (0x11, [5]), (0, [6, 1]), (0, [7]), (0, [8]), (0, [0x0D]), (0, [0x12]), (3, [0x13]), (0, [0x10]), (0, [])]))
put("lekit_btif", "vendor-other.bin", b"".join([
    vendor_rsp(plat, 0, [5, 0x10]), vendor_rsp(plat, 0, [5, 0x1E, 1]), vendor_rsp(plat, 0, [5]),
    vendor_rsp(plat, 0, [4, 0x10]), vendor_rsp(lps, 0, []), vendor_rsp(lps, 0, [5, 0, 1]), vendor_rsp(lps, 0, [6]),
    vendor_rsp(br, 0, [1, 2, 3]), vendor_rsp(255, 0x1234, list(range(40)), opcode=0xFC01)]))
put("lekit_btif", "vendor-event.bin", bytes([1, 5, 0xFF, 1, 2, 3, 4, 1, 0]))
put("lekit_btif", "links.bin", bytes([2, 1, 2, 0, 5, 0, 0x13, 0, 4, 1, 0, 0, 0x16, 0, 4, 9, 0x34, 0x12, 0, 0, 0, 0,
                                      5, 3, 0x16, 0]))
put("lekit_btif", "credit-based.bin", bytes([7, 0] + [1] * 12 + [7, 8] + [2] * 12 + [8, 0xFF, 0x40, 0, 0x41, 0, 3, 5, 1, 2, 3, 4, 5]))
put("lekit_btif", "ext-adv-scan.bin", bytes([9, 0] + [0] * 8 + [9, 6] + [1] * 8 + [10, 0, 0, 0, 10, 2, 0, 0] +
                                            [11] + list(range(25)) + [4, 2, 1, 6, 0xFF] + [3, 0, 0]))
put("lekit_btif", "any-type.bin", b"".join(bytes([12]) + struct.pack("<H", c) + bytes(40) for c in [298, 1, 34, 302, 386, 396, 999]))

# The library's functions between the messages (records 24-31).
def run_ms(ms):
    return bytes([28, ms])


def ll_data(conn, payload, llid=2):
    return bytes([29, conn, 1, llid, len(payload)]) + bytes(payload)


def l2cap(cid, info):
    return struct.pack("<HH", len(info), cid) + bytes(info)


def signal(code, ident, fields):
    data = b"".join(struct.pack("<H", f) for f in fields)
    return l2cap(5, bytes([code, ident]) + struct.pack("<H", len(data)) + data)


ext_param = bytes([24, 1, 0]) + struct.pack("<HHH", 0x0000, 0x40, 0x40) + bytes([7, 0, 0]) + bytes(6) + \
    bytes([0, 0, 0x7F, 1, 0, 2, 3, 0])
put("lekit_btif", "ext-adv-calls.bin", bytes([24, 0]) + ext_param +
    bytes([24, 2, 0]) + struct.pack("<H", 450) + bytes([0, 1]) +      # 450 octets of advertising data
    bytes([24, 5, 0, 0]) + run_ms(20) +                                # automatic steps, answered
    bytes([24, 6, 1, 0, 0, 0, 0, 0, 1]) + run_ms(100) +                 # enable, events go out
    bytes([24, 7, 1, 0, 0, 0, 0, 0, 0]) + run_ms(10) +                  # disable
    bytes([24, 8, 1, 0]) + run_ms(5) + bytes([24, 8, 0]) + run_ms(5))   # remove, clear
aux_ptr = bytes([5, 0, 0])  # channel 5, 30 us units, offset 0, 1M
adv_ext_ind = bytes([0x06, 0x18]) + struct.pack("<H", 0x3123) + aux_ptr
aux_adv_ind = bytes([0x09, 0x09]) + bytes([1, 2, 3, 4, 5, 6]) + struct.pack("<H", 0x3123) + bytes([2, 1, 6])
put("lekit_btif", "ext-scan-calls.bin", bytes([25, 4]) + run_ms(2) +
    bytes([25, 0, 4, 1, 5, 0, 0, 0]) + bytes([25, 2]) + run_ms(10) +
    bytes([30, 0, 37, 7, len(adv_ext_ind)]) + adv_ext_ind +
    bytes([30, 0, 5, 7, len(aux_adv_ind)]) + aux_adv_ind + run_ms(2) + bytes([25, 3]) + run_ms(10))
put("lekit_btif", "coc-calls.bin", bytes([29, 1, 0, 0]) + bytes([0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6]) +
    bytes([26, 0, 0]) + struct.pack("<H", 0x80) + run_ms(5) +
    ll_data(1, signal(0x15, 1, [0x50, 100, 30, 3, 0])) + run_ms(5) +   # the peer accepts
    bytes([26, 1, 0]) + struct.pack("<H", 80) + bytes([1]) + run_ms(5) +
    ll_data(1, signal(0x16, 2, [0x50, 4])) + run_ms(5) +               # credits
    ll_data(1, l2cap(0x40, struct.pack("<H", 5) + bytes([9, 8, 7, 6, 5]))) + run_ms(5) +
    bytes([26, 2, 0]) + run_ms(5) + ll_data(1, signal(0x07, 3, [0x50, 0x40])) + run_ms(5) +
    bytes([29, 1, 3, 0x13]))
bond_addr = bytes([1, 2, 3, 4, 5, 6])
put("lekit_btif", "bond-calls.bin", bytes([27, 0]) + bond_addr + bytes([0, 3, 1]) + bytes(range(16)) + bytes([1]) +
    bytes(range(16, 31)) + bytes([4, 1, 0, 2, 0]) +
    bytes([27, 1]) + bond_addr + bytes([0, 1]) +
    bytes([27, 2, 0]) + struct.pack("<H", 176) + bond_addr + bytes([0, 1]) + bytes(168) +
    bytes([27, 1]) + bytes(6) + bytes([0, 0, 1, 9, 0, 0, 1]) +         # a made-up entry, slot 9
    bytes([27, 3]) + bond_addr + bytes([0, 1]) + bytes([27, 4]) + bond_addr + bytes([0, 1]) +
    bytes([27, 5, 0, 27, 6, 7, 1]))
put("lekit_btif", "patch-calls.bin", bytes([31, 0, 1, 31, 1, 0, 1, 31, 1, 2, 0]) +
    bytes([31, 2]) + bytes(range(1, 33)) + bytes(range(16)) + bytes([1]) + bytes([31, 3]) + bytes(39))

# ---- mesh: sample messages of the Mesh Profile (section 8.3) ----
NET_PDUS = ["68eca487516765b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df",
            "68cab5c5348a230afba8c63d4e686364979deaf4fd40961145939cda0e",
            "681615b5dd4a846cae0c032bf0746f44f1b8cc8ce5edc57e55beed49c0",
            "68e80e5da5af0e6b9be7f5a642f2f98680e61c3a8b47f228",
            "6848cba437860e5673728a627fb938535508e21a6baf57",
            "e8d85caecef1e3ed31f3fdcf88a411135fea55df730b6b28e255"]
for i, pdu in enumerate(NET_PDUS):
    put("mesh_net_decrypt", "sample-%d.bin" % i, bytes([0]) + bytes.fromhex(pdu))
put("mesh_net_decrypt", "friendship-short.bin", bytes([1]) + bytes.fromhex("5e00112233"))

# flags (akf, szmic, virtual), seq, src, dst, iv index, upper transport PDU
APP = [(0, 0x3129AB, 0x0003, 0x1201, 0x12345678, "ee9dddfd2169326d23f3afdfcfdc18c52fdef772e0e17308"),
       (0, 0x000006, 0x1201, 0x0003, 0x12345678, "89511bf1d1a81c11dcef"),
       (1, 0x000007, 0x1201, 0xFFFF, 0x12345678, "5a8bde6d9106ea078a"),
       (5, 0x07080B, 0x1234, 0xB529, 0x12345677, "3871b904d431526316ca48a0")]
for i, (flags, seq, src, dst, iv, pdu) in enumerate(APP):
    put("mesh_app_decrypt", "sample-%d.bin" % i,
        bytes([flags]) + seq.to_bytes(3, "big") + struct.pack(">HHI", src, dst, iv) + bytes.fromhex(pdu))
put("mesh_app_decrypt", "long-mic.bin", bytes([3]) + bytes(11) + bytes(range(20)))

# ---- mesh: received beacons (selector octet, then the beacon; see fuzz_mesh_beacon.cpp) ----
# The beacons of the Mesh Profile's section 8.4 and beacons of the other two sample keys,
# their authentication values computed once with the openssl command line.
BEACONS = [
    ("snb-8.4.3-normal", 0x00, "01003ecaff672f673370123456788ea261582f364f6f"),
    ("snb-8.4.4-iv-update", 0x00, "01023ecaff672f67337012345679c2af80ad072a135c"),
    ("snb-8.4.5-iv-complete-restored", 0x84, "01003ecaff672f67337012345679c62f09e4c957f59d"),
    ("snb-short", 0x00, "01003ecaff672f673370123456788ea261582f364f"),
    ("snb-long", 0x00, "01003ecaff672f673370123456788ea261582f364f6f00"),
    ("udb-8.4.1", 0x00, "0070cf7c9732a345b691494810d2e9cbf4a040"),
    ("udb-8.4.2", 0x00, "0070cf7c9732a345b691494810d2e9cbf44020d97478b3"),
    ("udb-unprovisioned", 0x08, "0070cf7c9732a345b691494810d2e9cbf44020d36b25b8"),
    ("kr-phase2-new-key", 0x01, "0101ff046958233db0141234567846b99da4286593ea"),
    ("kr-normal-new-key", 0x02, "0100ff046958233db01412345678f0753a0a173afb6e"),
    ("kr-and-iv-update", 0x01, "0103ff046958233db01412345679aaf41bd3fa742141"),
    ("recovery-2", 0x80, "01003ecaff672f6733701234567a3511ff4f96442fc4"),
    ("recovery-42", 0x80, "01003ecaff672f673370123456a23e6d09d430d1d69e"),
    ("recovery-in-progress", 0x80, "01023ecaff672f6733701234567a7c4fe4dff81f6c68"),
    ("zero-key-on-friendship", 0x50, "0102000000000000000012345679c42663f2b05a63d9"),
    ("empty", 0x00, ""),
]
for name, sel, beacon in BEACONS:
    put("mesh_beacon", name + ".bin", bytes([sel]) + bytes.fromhex(beacon))

# ---- provisioning (Mesh Profile 1.0, 8.7 PB-ADV provisioning sample) ----
PROV = {
    "invite": "0000", "capabilities": "010100010000000000000000", "start": "020000000000",
    "public_key": "032c31a47b5779809ef44cb5eaaf5c3e43d5f8faad4a8794cb987e9b03745c78dd"
                  "919512183898dfbecd52e2408e43871fd021109117bd3ed4eaf8437743715d4f",
    "input_complete": "04", "confirmation": "05b38a114dfdca1fe153bd2c1e0dc46ac2",
    "random": "068b19ac31d58b124c946209b5db1021b9",
    "data": "07d0bd7f4a89a2ff6222af59a90a60ad58acfe3123356f5cec2973e0ec50783b10c7",
    "complete": "08", "failed": "0902",
}
CAPS = bytes.fromhex("0100010101080b0208000f")  # everything a Start may ask for
for i, (name, pdu) in enumerate(PROV.items()):
    put("prov_pdu", name + ".bin", bytes([i]) + CAPS + bytes.fromhex(pdu))
put("prov_pdu", "start-output-oob.bin", bytes([2]) + CAPS + bytes.fromhex("020002030400"))
put("prov_pdu", "start-input-oob.bin", bytes([2]) + CAPS + bytes.fromhex("020003020200"))
put("prov_pdu", "wrong-step.bin", bytes([5]) + CAPS + bytes.fromhex(PROV["random"]))
put("prov_pdu", "short-start.bin", bytes([2]) + CAPS + bytes.fromhex("0200000000"))
put("prov_pdu", "type-10.bin", bytes([0]) + CAPS + bytes.fromhex("0a00"))
put("prov_pdu", "key-off-curve.bin", bytes([3]) + CAPS + bytes.fromhex(PROV["public_key"][:-2] + "4e"))
put("prov_pdu", "data-bad-mic.bin", bytes([7]) + CAPS + bytes.fromhex(PROV["data"][:-2] + "c6"))


def fcs(data):
    r = 0xFF
    for b in data:
        r ^= b
        for _ in range(8):
            r = (r >> 1) ^ 0xE0 if r & 1 else r >> 1
    return 0xFF - r


def segments(trans, msg):
    """PB-ADV packets of one transaction, Link ID left to the target (op bit 2)."""
    seg_n = 0 if len(msg) <= 20 else (len(msg) - 20 + 22) // 23
    out = [b"\0\0\0\0" + bytes([trans, seg_n << 2]) + struct.pack(">HB", len(msg), fcs(msg)) + msg[:20]]
    for i in range(1, seg_n + 1):
        out.append(b"\0\0\0\0" + bytes([trans, (i << 2) | 2]) + msg[20 + 23 * (i - 1):20 + 23 * i])
    return out


def packet(p):
    return bytes([4, len(p)]) + p


def ack(trans):
    return packet(b"\0\0\0\0" + bytes([trans, 1]))


def pdu(name):
    return bytes.fromhex(PROV[name])


# Device side, link opened by the target: the sample's provisioner transactions in order,
# each acknowledging the device's answer.
device = [bytes([1])]
device += [packet(p) for p in segments(0, pdu("invite"))] + [bytes([1, 2]), ack(0x80)]
device += [packet(p) for p in segments(1, pdu("start"))] + [bytes([1, 2])]
device += [packet(p) for p in segments(2, pdu("public_key"))] + [bytes([1, 2]), ack(0x81)]
put("pb_adv_receive", "device-in-order.bin", b"".join(device))
pk = segments(3, pdu("public_key"))
put("pb_adv_receive", "continuations-first.bin", b"".join(
    [bytes([1])] + [packet(p) for p in (pk[2], pk[1], pk[0])] + [bytes([1, 5])]))
put("pb_adv_receive", "echo-and-repeat.bin", b"".join(
    [bytes([5])] + [packet(p) for p in segments(0, pdu("data"))] + [bytes([1, 3])]
    + [packet(p) for p in segments(0, pdu("data"))] + [bytes([1, 50])]))
put("pb_adv_receive", "provisioner.bin", b"".join(
    [bytes([2, 2, 2]), b"\0\x02", bytes([1, 2])] + [packet(p) for p in segments(0x80, pdu("capabilities"))]
    + [bytes([1, 2, 2, 65]) + pdu("public_key"), bytes([1, 250, 1, 250])]))
put("pb_adv_receive", "bad-lengths.bin", b"".join([bytes([1])] + [
    packet(b"\0\0\0\0" + bytes([0, 0]) + struct.pack(">HB", 21, 0) + bytes(20)),
    packet(b"\0\0\0\0" + bytes([0, 3 << 2]) + struct.pack(">HB", 67, 0) + bytes(20)),
    packet(b"\0\0\0\0" + bytes([0, (1 << 2) | 2]) + bytes(23)),
    packet(b"\0\0\0\0" + bytes([0, 3 << 2]) + struct.pack(">HB", 67, 0) + bytes(20)),
    packet(b"\0\0\0\0" + bytes([0, (2 << 2) | 2]) + bytes(24)),
    packet(b"\0\0\0\0" + bytes([0, (63 << 2) | 2]) + bytes(5)),
    packet(b"\0\0\0\0" + bytes([0, 0 | 2]) + bytes(5)),
    bytes([3 | (2 << 2)]),
]))
put("pb_adv_receive", "idle-close.bin", bytes([1, 1, 255, 1, 255, 1, 255, 1, 255]))
# ---- mesh: lower transport receive path ----
# Octet 0: node configuration (bit 0 friend stores everything, bit 1 a segmented
# transmission 1201 -> 0003 runs (origin 0x000100, 4 segments), bit 2 heartbeat filter
# admits all, bits 3-4 replay list mode). Records: flags (CTL, destination index, friendship
# credentials, previous IV index, wait index), source index | TTL << 2, SEQ, length, PDU.
# Destinations: 1201, 1202, c105, b529, ffff, fffd, 0003, 0999; sources: 0003, 2345, 1234, 0777.
def trans_rec(pdu, seq, ctl=0, dst=0, src=0, ttl=4, frnd=0, prev_iv=0, wait=0):
    if isinstance(pdu, str):
        pdu = bytes.fromhex(pdu)
    flags = ctl | dst << 1 | frnd << 4 | prev_iv << 5 | wait << 6
    return bytes([flags, src | ttl << 2]) + seq.to_bytes(3, "big") + bytes([len(pdu)]) + pdu


M6 = ["8026ac01ee9dddfd2169326d23f3afdf", "8026ac21cfdc18c52fdef772e0e17308"]


def trans_ack(seq_zero, block, obo=0):
    return bytes([0, (obo << 7) | (seq_zero >> 6), (seq_zero << 2) & 0xFF]) + block.to_bytes(4, "big")


def trans_seg(octet0, seq_zero, seg_o, seg_n, data, szmic=0):
    h = szmic << 23 | seq_zero << 10 | seg_o << 5 | seg_n
    return bytes([0x80 | octet0]) + h.to_bytes(3, "big") + data


put("mesh_trans_receive", "sample-6.bin",
    bytes([0]) + trans_rec(M6[0], 0x3129AB) + trans_rec(M6[1], 0x3129AC))
put("mesh_trans_receive", "sample-6-reverse-timers.bin",
    bytes([0]) + trans_rec(M6[1], 0x3129AC, wait=2) + trans_rec(M6[0], 0x3129AD)
    + trans_rec(M6[0], 0x3129AE, wait=3))
put("mesh_trans_receive", "friend-on-behalf.bin",
    bytes([1]) + trans_rec(M6[1], 0x3129AC, dst=7, wait=2) + trans_rec(M6[0], 0x3129AD, dst=7)
    + trans_rec("665a8bde6d9106ea078a", 0x000010, dst=7))
put("mesh_trans_receive", "friendship-credentials.bin",
    bytes([0]) + trans_rec(M6[0], 0x3129AD, ttl=3, frnd=1) + trans_rec(M6[1], 0x3129AC, ttl=3, frnd=1, wait=2))
put("mesh_trans_receive", "samples-20-21-22.bin",
    bytes([0]) + trans_rec("669c9803e110fea929e9542d", 0x070809, dst=4, src=2, ttl=3, prev_iv=1)
    + trans_rec("664d92e9dfcf3ab85b6e8fcf03", 0x07080A, dst=2, src=2, ttl=3, prev_iv=1)
    + trans_rec("663871b904d431526316ca48a0", 0x07080B, dst=3, src=2, ttl=3, prev_iv=1))
put("mesh_trans_receive", "acks.bin",
    bytes([2]) + trans_rec(trans_ack(0x100, 0b0101), 0x000200, ctl=1)
    + trans_rec(trans_ack(0x101, 0b1111), 0x000201, ctl=1, wait=2)
    + trans_rec(trans_ack(0x100, 0b1111, obo=1), 0x000202, ctl=1, src=1))
put("mesh_trans_receive", "ack-cancel-timeout.bin",
    bytes([2]) + trans_rec(trans_ack(0x100, 0), 0x000200, ctl=1, wait=3)
    + trans_rec(trans_ack(0x100, 0b1), 0x000201, ctl=1, wait=3))
put("mesh_trans_receive", "control.bin",
    bytes([4]) + trans_rec("0a050001", 0x000300, ctl=1)
    + trans_rec("034b50057e400000010000", 0x000301, ctl=1, dst=5, src=3, ttl=0)
    + trans_rec(trans_seg(0x30, 0x302, 1, 1, bytes(range(4))), 0x000302, ctl=1)
    + trans_rec(trans_seg(0x30, 0x302, 0, 1, bytes(range(8))), 0x000303, ctl=1)
    + trans_rec(trans_seg(0x00, 0x304, 0, 0, bytes(range(5))), 0x000304, ctl=1)
    + trans_rec("0a050001", 0x000305, ctl=1, dst=7, src=1, frnd=1))
put("mesh_trans_receive", "malformed.bin",
    bytes([0]) + trans_rec(trans_seg(0x66, 0x400, 5, 2, bytes(12)), 0x000400)
    + trans_rec(trans_seg(0x66, 0x400, 0, 2, bytes(12)), 0x000401)
    + trans_rec(trans_seg(0x66, 0x400, 1, 9, bytes(12)), 0x000402)
    + trans_rec(trans_seg(0x66, 0x400, 2, 2, bytes(13)), 0x000403)
    + trans_rec(trans_seg(0x66, 0x400, 1, 2, bytes(11)), 0x000404)
    + trans_rec(trans_seg(0x20, 0x400, 1, 2, bytes(8)), 0x000405, ctl=1)
    + trans_rec("8026", 0x000406) + trans_rec("", 0x000407) + trans_rec("0026ac000000", 0x000408, ctl=1)
    + trans_rec(trans_seg(0x66, 0x1005, 0, 1, bytes(12)), 0x000003)
    + trans_rec("66010203", 0x000409))
put("mesh_trans_receive", "more-sources-than-contexts.bin",
    bytes([0]) + b"".join(trans_rec(trans_seg(0x66, 0x500, 0, 3, bytes(12)), 0x000500, src=s) for s in range(4))
    + b"".join(trans_rec(trans_seg(0x66, 0x500, 1, 3, bytes(12)), 0x000501, src=s, dst=2) for s in range(4))
    + trans_rec(trans_seg(0x66, 0x510, 2, 3, bytes(12)), 0x000510, wait=3)
    + trans_rec(trans_seg(0x66, 0x4F0, 0, 0, bytes(5)), 0x000511))
put("mesh_trans_receive", "replay-answers-minus-2.bin",
    bytes([0x08]) + trans_rec(M6[0], 0x3129AB) + trans_rec("665a8bde6d9106ea078a", 0x3129AC, dst=4))
# ---- mesh: Configuration Server requests (flags, length, access payload) ----
def cfg(*msgs):
    out = b""
    for flags, payload in msgs:
        payload = bytes.fromhex(payload.replace(" ", ""))
        out += bytes([flags, len(payload)]) + payload
    return out

NETKEY1 = "11" * 16
APPKEY1 = "22" * 16
LABEL = "0073e7e4d8b9440faf8415df4c56c0e1"
put("cfg_server", "node-states.bin", cfg((0, "8009"), (0, "800a01"), (1, "800c"), (0, "800d10"),
                                         (0, "8012"), (0, "800f"), (0, "8027012a"), (0, "80243b"),
                                         (0, "800800"), (0, "802d0500")))
put("cfg_server", "keys.bin", cfg((0, "8040 0200" + NETKEY1), (0, "00 001000" + APPKEY1), (0, "8042"),
                                  (0, "8001 0000"), (0, "8045 0000" + NETKEY1),
                                  (0, "01 000000" + APPKEY1), (0, "8016 0000 02"), (0, "8016 0000 03"),
                                  (0, "8000 001000"), (2, "8041 0000"), (0, "8041 0200")))
put("cfg_server", "models.bin", cfg((0, "803d 0101 0000 0010"), (0, "803d 0101 0000 5d000200"),
                                    (0, "03 0101 01c0 0000 05 41 09 0010"),
                                    (0, "801a 0101" + LABEL + "0000 ff 00 00 0010"),
                                    (0, "801b 0101 01c0 0010"), (0, "8020 0101" + LABEL + "0010"),
                                    (0, "8022 0101" + LABEL + "5d000200"), (0, "8029 0101 0010"),
                                    (0, "802b 0101 5d000200"), (0, "804b 0101 0010"),
                                    (0, "8018 0101 0010"), (0, "801c 0101 01c0 0010"),
                                    (0, "8021 0101" + LABEL + "0010"), (0, "801d 0101 0010"),
                                    (0, "803f 0101 0000 0010")))
put("cfg_server", "heartbeat-identity.bin", cfg((0, "8039 0100 02 03 05 0100 0000"), (0, "8038"),
                                                (0, "803b 0500 0001 04"), (0, "803a"),
                                                (0, "8046 0000"), (0, "8047 0000 01"),
                                                (0, "8015 0000")))
put("cfg_server", "malformed.bin", cfg((0, "800a"), (0, "800a0100"), (0, "8040 0010" + NETKEY1),
                                       (0, "803d 0101 0000 001000"), (0, "03 0101 01c0"),
                                       (0, "7f"), (0, ""), (0, "c0")))
put("cfg_server", "reset.bin", cfg((0, "801b 0101 01c0 0010"), (0, "8049"), (0, "8009")))


# ---- mesh: friendship control messages and the two roles ----
# Octet 0: bit 0 friend 2345 with a friendship with LPN 1201 (else LPN 1201 looking for a
# friend), bits 1-3 queue size - 2. Records: flags (kind: 0 control PDU, 1 straight to the
# handlers, 2 whole PDU, 3 time only; key: master, friendship, other subnet, out of
# range; destination: node, fffd, c001, peer; time to let pass), source | TTL << 3 |
# key slot << 7, opcode, length, octets.
# Sources: 1201, 1202, 2345, 2fe3, c001, 0000, 0003, 7fff.
def frec(params, opcode=0, kind=0, key=0, dst=0, wait=0, src=0, ttl=0, loop=0):
    if isinstance(params, str):
        params = bytes.fromhex(params)
    flags = kind | key << 2 | dst << 4 | wait << 6
    return bytes([flags, src | ttl << 3 | loop << 7, opcode, len(params)]) + params


def fseg(seq_zero, seg_o, seg_n, data, octet0=0xE6):
    h = seq_zero << 10 | seg_o << 5 | seg_n
    return bytes([octet0]) + h.to_bytes(3, "big") + data


ACCESS = "66a1a2a3a4a5a6a7a8a9"
put("mesh_friendship", "friend-polls.bin",
    bytes([0x07]) + frec(ACCESS, kind=2, dst=3, src=6, ttl=5)
    + frec(ACCESS, kind=2, dst=2, src=6, ttl=5) + frec(ACCESS, kind=2, dst=3, src=6, ttl=1)
    + frec("01", 1, key=1, wait=1) + frec("00", 1, key=1, wait=1) + frec("00", 1, key=1)
    + frec("01", 1, key=1, wait=2) + frec("00", 1, key=1, wait=1))
put("mesh_friendship", "friend-sub-list.bin",
    bytes([0x03]) + frec("00c002c003c0049736", 7, key=1) + frec("01c001c0020005", 8, key=1)
    + frec(ACCESS, kind=2, dst=2, src=6, ttl=4) + frec("01", 1, key=1, wait=1)
    + frec("02" + "c1" * 10, 7, key=1) + frec("03c0", 7, key=1)
    + frec("04c005c006c007c008c009", 7, key=1) + frec("05c00a", 7, key=1, wait=1))
put("mesh_friendship", "friend-request-renew.bin",
    bytes([0x05]) + frec("015000003200000200" + "01", 3, dst=1)
    + frec("01140000640000010000", 3, dst=1, src=1, wait=2)
    + frec("00", 1, key=1, wait=1) + frec("00", 1, key=1, src=1, wait=3)
    + frec("03500000320000010001", 3, dst=1, wait=2) + frec("00", 1, key=1, wait=3))
put("mesh_friendship", "friend-clear.bin",
    bytes([0x01]) + frec("12010000", 6, src=3, ttl=5) + frec("12010000", 6, src=6, ttl=5)
    + frec("12010000", 5, src=3, ttl=7, wait=1) + frec("1201ff00", 5, src=6, ttl=7)
    + frec("12010001", 5, src=6, ttl=7, wait=3) + frec("00", 1, key=1))
put("mesh_friendship", "friend-flood-segments.bin",
    bytes([0x01])
    + b"".join(frec(fseg(0x100 + i, k, 3, bytes(range(12)) if k < 3 else bytes(5)), kind=2, dst=3,
                    src=6, ttl=6) for i in range(3) for k in range(4))
    + b"".join(frec(ACCESS, kind=2, dst=2, src=6, ttl=3) for _ in range(6))
    + frec("000040" + "00000003", 1, kind=2, dst=3, src=6, ttl=4) + frec("01", 1, key=1)
    + frec("8a140000" + "0102030405060708", 1, kind=2, dst=3, src=6, ttl=4))
put("mesh_friendship", "friend-timeout.bin",
    bytes([0x0f]) + frec("", 0, kind=3, wait=3) + frec("", 0, kind=3, wait=3)
    + frec("00", 1, key=1))
put("mesh_friendship", "friend-malformed.bin",
    bytes([0x01]) + frec("", 1, kind=1, key=1) + frec("0100", 1, kind=1, key=1)
    + frec("03", 1, kind=1, key=1) + frec("4b50057e4000000100", 3, kind=1, dst=1)
    + frec("4b50057e40000001000000", 3, kind=1, dst=1) + frec("120100", 5, kind=1)
    + frec("1201000000", 6, kind=1, src=3) + frec("01" + "c0" * 12, 7, kind=1, key=1)
    + frec("01", 1, kind=1, key=3) + frec("01", 1, kind=1, src=4, key=1)
    + frec("01", 1, kind=1, src=5, key=1) + frec("01", 1, kind=1, src=1, key=1))
put("mesh_friendship", "lpn-offer-update.bin",
    bytes([0x00]) + frec("320308ba072f", 4, src=2, wait=2)
    + frec("001234567800", 2, key=1, src=2, wait=1)
    + frec(ACCESS, kind=2, key=1, dst=0, src=6, ttl=3)
    + frec("001234567801", 2, key=1, src=2) + frec("00", 9, key=1, src=2)
    + frec("001234567800", 2, key=1, src=2, wait=3))
put("mesh_friendship", "lpn-two-offers-loss.bin",
    bytes([0x00]) + frec("140208c4000a", 4, src=3, wait=1) + frec("320308ba072f", 4, src=2)
    + frec("", 0, kind=3, wait=2) + frec("", 0, kind=3, wait=3) + frec("", 0, kind=3, wait=3))
put("mesh_friendship", "lpn-iv-key-refresh.bin",
    bytes([0x00]) + frec("320308ba072f", 4, src=2, wait=2)
    + frec("031234567900", 2, key=1, src=2, loop=1, wait=3)
    + frec("001234567900", 2, key=1, src=2, loop=1, wait=3)
    + frec("000000000100", 2, key=1, src=2))
put("mesh_friendship", "lpn-malformed.bin",
    bytes([0x00]) + frec("000000000000", 4, src=2) + frec("320308ba07", 4, src=2)
    + frec("320308ba072f", 4, src=4) + frec("320308ba072f", 4, key=1, src=2)
    + frec("320308ba072f00", 4, kind=1, src=2, wait=2) + frec("0012345678", 2, kind=1, key=1, src=2)
    + frec("001234567802", 2, key=1, src=2) + frec("001234567800", 2, key=1, src=3)
    + frec("0000", 9, key=1, src=2) + frec("120100", 6, src=2))

# ---- mesh: service data scanning (RSSI, address type, then the advertising data; see
# fuzz_mesh_service_adv.cpp) ----
FLAGS = "020106"
SERVICE_ADV = [
    # Provisioning service: UUID list, service data with a device UUID and OOB information.
    ("provisioning", 0xC4, 0, FLAGS + "03022718" + "15162718" + "70cf7c9732a345b691494810d2e9cbf4" + "0000"),
    # Proxy service with a Network ID, then with a Node Identity (hash and random).
    ("network-id", 0xB0, 1, FLAGS + "03022818" + "0c162818" + "00" + "3ecaff672f673370"),
    ("node-identity", 0xA0, 0, FLAGS + "03022818" + "14162818" + "01" + "00861765aefcc57b" + "34ae608fbbc1f2c6"),
    ("network-id-with-address", 0xB5, 1, FLAGS + "03022818" + "0c162818" + "00" + "3ecaff672f673370" + "0aff5d0000c1c2c3c4c5c6"),
    # Both services: only the first is reported.
    ("proxy-then-provisioning", 0xB0, 0, "0c162818003ecaff672f673370" + "05162718aabb"),
    # Other service data before the mesh one; a structure too short for a UUID.
    ("other-service-first", 0xC0, 0, "05160f18aabb" + "0216" + "0c162818003ecaff672f673370"),
    # Structures that end the walk: length 0, above 31, past the data.
    ("zero-length-first", 0xC0, 0, "00" + "0c162818003ecaff672f673370"),
    ("length-above-31", 0xC0, 0, "20" + "16" + "2818" + "00" * 29),
    ("runs-past-the-end", 0xC0, 0, "0c1628180011"),
    ("service-data-uuid-only", 0xC0, 1, "03162818"),
    ("empty", 0x00, 0, ""),
]
for name, rssi, addr_type, adv in SERVICE_ADV:
    put("mesh_service_adv", name + ".bin", bytes([rssi, addr_type]) + bytes.fromhex(adv))
