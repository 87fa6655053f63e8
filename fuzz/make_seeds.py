#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<name>/seed-*).

Run from anywhere; the seeds are small, hand-made inputs in each target's input format
(see the comment at the top of each fuzz_<name>.cpp). The RSA keys of corpus/rsa_key were
made once with the openssl command line and are kept as they are; crash reproducers
(crash-*) are never touched here.
"""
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
