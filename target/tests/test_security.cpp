/*
 * The mesh security toolbox as Thumb code, against the Bluetooth Mesh Profile 1.0 sample
 * data (chapter 8: security functions, key derivations, message samples #1 and #6).
 */
#include <string.h>

#include "harness.h"
#include "mesh_security.h"

namespace
{

struct hexbuf
{
    uint8_t b[64];
    size_t n;
};

hexbuf H(const char *s)
{
    hexbuf h;
    h.n = th_hex(s, h.b, sizeof(h.b));
    return h;
}

void check_functions(void)
{
    uint8_t out[16], t2[16], t3[16];

    mesh_s1(out, (const uint8_t *)"test", 4);
    TH_CHECK_MEM(out, H("b73cefbd641ef2ea598c2b6efb62f79c").b, 16);

    hexbuf n = H("3216d1509884b533248541792b877f98");
    hexbuf salt = H("2ba14ffa0df84a2831938d57d276cab4");
    mesh_k1(out, n.b, 16, salt.b, H("5a09d60797eeb4478aada59db3352a0d").b, 16);
    TH_CHECK_MEM(out, H("f6ed15a8934afbe7d83e8dcb57fcf5d7").b, 16);

    hexbuf net = H("f7a2a44f8e8a8029064f173ddc1e2b00");
    uint8_t p0 = 0;
    th_mark_begin("k2");
    uint8_t nid = mesh_k2(t2, t3, net.b, &p0, 1);
    th_mark_end("k2");
    TH_CHECK(nid == 0x7f);
    TH_CHECK_MEM(t2, H("9f589181a0f50de73c8070c7a6d27f46").b, 16);
    TH_CHECK_MEM(t3, H("4c715bd4a64b938f99b453351653124f").b, 16);

    hexbuf pf = H("010203040506070809");
    TH_CHECK(mesh_k2(t2, t3, net.b, pf.b, (uint8_t)pf.n) == 0x73);
    TH_CHECK_MEM(t2, H("11efec0642774992510fb5929646df49").b, 16);
    TH_CHECK_MEM(t3, H("d4d7cc0dfa772d836a8df9df5510d7a7").b, 16);

    uint8_t id[8];
    mesh_k3(id, net.b);
    TH_CHECK_MEM(id, H("ff046958233db014").b, 8);

    TH_CHECK(mesh_k4(n.b) == 0x38);
    TH_CHECK(mesh_k4(H("63964771734fbd76e3b40519d1d94a48").b) == 0x26);

    TH_CHECK(vir_addr_gen(H("0073e7e4d8b9440faf8415df4c56c0e1").b) == 0xb529);

    uint8_t beacon_key[16];
    beacon_key_gen(beacon_key, H("7dd7364cd842ad18c17c2b820c84c3d6").b);
    TH_CHECK_MEM(beacon_key, H("5423d967da639a99cb02231a83f7d254").b, 16);
}

/* One network PDU built from its header fields and lower-transport PDU: nonce,
 * encryption, privacy counter and obfuscation, as the network layer chains them. */
struct net_sample
{
    const char *name;
    bool ctl;
    uint8_t ttl;
    uint32_t seq;
    uint16_t src, dst;
    const char *transport_pdu;
    const char *network_pdu;
};

const net_sample net_samples[] = {
    {"message #1", true, 0, 0x000001, 0x1201, 0xfffd, "034b50057e400000010000",
     "68eca487516765b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df"},
    {"message #6 segment 0", false, 4, 0x3129ab, 0x0003, 0x1201,
     "8026ac01ee9dddfd2169326d23f3afdf",
     "68cab5c5348a230afba8c63d4e686364979deaf4fd40961145939cda0e"},
};

void check_network_pdus(void)
{
    const uint32_t iv_index = 0x12345678;
    hexbuf enc_key = H("0953fa93e7caac9638f58820220a398e");
    hexbuf priv_key = H("8b84eedec100067d670971dd2aa700cf");
    const uint8_t nid = 0x68;

    for (const net_sample &s : net_samples)
    {
        hexbuf tp = H(s.transport_pdu);
        hexbuf want = H(s.network_pdu);
        uint8_t pdu[29 + 8] = {0};
        uint8_t nonce[13];

        pdu[0] = (uint8_t)(((iv_index & 1) << 7) | nid);
        pdu[1] = (uint8_t)((s.ctl ? 0x80 : 0) | s.ttl);
        pdu[2] = (uint8_t)(s.seq >> 16);
        pdu[3] = (uint8_t)(s.seq >> 8);
        pdu[4] = (uint8_t)s.seq;
        pdu[5] = (uint8_t)(s.src >> 8);
        pdu[6] = (uint8_t)s.src;
        pdu[7] = (uint8_t)(s.dst >> 8);
        pdu[8] = (uint8_t)s.dst;
        memcpy(&pdu[9], tp.b, tp.n);

        net_nonce_gen(nonce, s.ctl, s.ttl, s.seq, s.src, iv_index);
        th_mark_begin("net_encrypt_obfuscate");
        net_encrypt(enc_key.b, nonce, &pdu[7], (uint16_t)(2 + tp.n), s.ctl);
        uint8_t counter[16];
        privacy_counter_gen(counter, iv_index, &pdu[7]);
        net_obfuscate(&pdu[1], &pdu[1], priv_key.b, counter);
        th_mark_end("net_encrypt_obfuscate");

        if (!TH_CHECK_MEM(pdu, want.b, want.n))
        {
            printf("  in %s\n", s.name);
        }

        /* And back: de-obfuscation and decryption give the transport PDU again. */
        net_obfuscate(&pdu[1], &pdu[1], priv_key.b, counter);
        uint8_t plain[32];
        TH_CHECK(net_decrypt(enc_key.b, nonce, &pdu[7], plain, (uint16_t)(2 + tp.n), s.ctl));
        TH_CHECK_MEM(&plain[2], tp.b, tp.n);
        pdu[want.n - 1] ^= 1;
        TH_CHECK(!net_decrypt(enc_key.b, nonce, &pdu[7], plain, (uint16_t)(2 + tp.n), s.ctl));
    }
}

/* Message #6: Config AppKey Add under the device key, before segmentation. */
void check_upper_transport(void)
{
    hexbuf dev_key = H("9d6dd0e96eb25dc19a40ed9914f8f03f");
    hexbuf msg = H("0056341263964771734fbd76e3b40519d1d94a48");
    uint8_t nonce[13], mic[4];

    app_nonce_gen(nonce, false, false, 0x3129ab, 0x0003, 0x1201, 0x12345678);
    TH_CHECK_MEM(nonce, H("02003129ab0003120112345678").b, 13);
    uint8_t buf[24];
    memcpy(buf, msg.b, msg.n);
    app_encrypt(dev_key.b, nonce, buf, (uint16_t)msg.n, NULL, false, mic);
    TH_CHECK_MEM(buf, H("ee9dddfd2169326d23f3afdfcfdc18c52fdef772").b, msg.n);
    TH_CHECK_MEM(mic, H("e0e17308").b, 4);

    memcpy(&buf[msg.n], mic, 4);
    uint8_t out[24];
    TH_CHECK(app_decrypt(dev_key.b, nonce, buf, out, (uint16_t)msg.n, NULL, false));
    TH_CHECK_MEM(out, msg.b, msg.n);
}

} // namespace

int main(void)
{
    check_functions();
    check_network_pdus();
    check_upper_transport();
    return th_finish("security");
}
