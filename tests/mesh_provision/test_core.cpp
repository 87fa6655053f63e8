// The provisioning core's parameters, PDU checks and conversions, the checks of
// Capabilities and Start, and the AuthValue rules.
#include <algorithm>
#include <cstring>

#include "mesh_node.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

using prov_samples::hex;
using prov_samples::to_hex;

class ProvCore : public ProvTest {
protected:
    void SetUp() override
    {
        ProvTest::SetUp();
        ASSERT_TRUE(prov_allocate());
    }
    static void set_cap(const prov_capabilities_t &cap) { std::memcpy(&prov_ctx.prov_cap, &cap, sizeof(cap)); }
};

prov_capabilities_t caps(uint8_t elements, uint16_t algorithm, uint8_t public_key, uint8_t static_oob,
                         uint8_t out_size, uint16_t out_action, uint8_t in_size, uint16_t in_action)
{
    prov_capabilities_t c;
    c.element_num = elements;
    c.algorithm = algorithm;
    c.public_key = public_key;
    c.static_oob = static_oob;
    c.output_oob_size = out_size;
    c.output_oob_action = out_action;
    c.input_oob_size = in_size;
    c.input_oob_action = in_action;
    return c;
}

/* ---- parameters ---- */

TEST_F(ProvCore, ParamsSetTakesEachTypeOnlyWithItsLength)
{
    prov_capabilities_t cap = caps(2, 1, 1, 0, 0, 0, 0, 0);
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_CAPABILITIES, &cap, 10));
    EXPECT_TRUE(prov_params_set(PROV_PARAMS_CAPABILITIES, &cap, 11));
    EXPECT_EQ(prov_ctx.prov_cap.element_num, 2);
    EXPECT_EQ(prov_ctx.prov_cap.public_key, 1);

    uint16_t oob = 0x2021; /* other, number, on paper */
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_OOB_INFO, &oob, 1));
    EXPECT_TRUE(prov_params_set(PROV_PARAMS_OOB_INFO, &oob, 2));
    EXPECT_EQ(mesh_node.oob_info, 0x2021);
    EXPECT_EQ(mesh_node.oob_info_alias.number, 1);
    EXPECT_EQ(mesh_node.oob_info_alias.on_device, 0);
    EXPECT_EQ(mesh_node.oob_info_alias.on_paper, 1);
    EXPECT_EQ(mesh_node.oob_info_alias.other, 1);

    Bytes key(64, 0x5A);
    Bytes before(prov_ctx.pctx_tmp->public_key, prov_ctx.pctx_tmp->public_key + 64);
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_PUBLIC_KEY, key.data(), 63));
    EXPECT_EQ(Bytes(prov_ctx.pctx_tmp->public_key, prov_ctx.pctx_tmp->public_key + 64), before);
    EXPECT_TRUE(prov_params_set(PROV_PARAMS_PUBLIC_KEY, key.data(), 64));
    Bytes out(64);
    EXPECT_FALSE(prov_params_get(PROV_PARAMS_PUBLIC_KEY, out.data(), 32));
    EXPECT_TRUE(prov_params_get(PROV_PARAMS_PUBLIC_KEY, out.data(), 64));
    EXPECT_EQ(out, key);

    Bytes priv(32, 0xA5);
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 64));
    EXPECT_TRUE(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 32));
    Bytes priv_out(32);
    EXPECT_TRUE(prov_params_get(PROV_PARAMS_PRIVATE_KEY, priv_out.data(), 32));
    EXPECT_EQ(priv_out, priv);
    EXPECT_FALSE(prov_params_get(PROV_PARAMS_CAPABILITIES, &cap, 11));
    EXPECT_FALSE(prov_params_set(static_cast<prov_params_t>(5), &cap, 11));

    /* The keys need the procedure's scratch. */
    prov_free();
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_PUBLIC_KEY, key.data(), 64));
    EXPECT_FALSE(prov_params_get(PROV_PARAMS_PRIVATE_KEY, priv_out.data(), 32));
    uint8_t conf_key[16];
    EXPECT_FALSE(prov_conf_key_get(conf_key));
}

bool callback_seen = false;
bool a_callback(prov_cb_type_t, prov_cb_data_t)
{
    callback_seen = true;
    return true;
}

TEST_F(ProvCore, CallbackIsStoredAsGiven)
{
    EXPECT_FALSE(prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(a_callback), 3));
    EXPECT_TRUE(prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(a_callback),
                                sizeof(prov_cb_pf)));
    EXPECT_EQ(prov_ctx.pf_prov_cb, a_callback);
}

/* ---- PDUs ---- */

struct PduCase {
    const char *what;
    std::string pdu;
    uint8_t expected_type;
    prov_result_t result;
};

TEST_F(ProvCore, PduCheckTakesTypeFromSixBitsThenLengthForThatType)
{
    const PduCase cases[] = {
        {"invite", "0000", PROV_INVITE, PROV_VALID},
        {"invite with padding bits set", "c005", PROV_INVITE, PROV_VALID},
        {"invite, parameter missing", "00", PROV_INVITE, PROV_FAILED_INVALID_FORMAT},
        {"invite, one octet too many", "000000", PROV_INVITE, PROV_FAILED_INVALID_FORMAT},
        {"start with 4 parameter octets", "0200000000", PROV_START, PROV_FAILED_INVALID_FORMAT},
        {"start", "020000000000", PROV_START, PROV_VALID},
        {"random while waiting for a confirmation", "06" + std::string(32, '1'), PROV_CONFIRMATION,
         PROV_FAILED_UNEXPECTED_PDU},
        {"confirmation", "05" + std::string(32, '1'), PROV_CONFIRMATION, PROV_VALID},
        {"confirmation, 15 octets", "05" + std::string(30, '1'), PROV_CONFIRMATION,
         PROV_FAILED_INVALID_FORMAT},
        {"public key", "03" + std::string(128, '2'), PROV_PUBLIC_KEY, PROV_VALID},
        {"public key, 63 octets", "03" + std::string(126, '2'), PROV_PUBLIC_KEY,
         PROV_FAILED_INVALID_FORMAT},
        {"data", "07" + std::string(66, '3'), PROV_DATA, PROV_VALID},
        {"data, 32 octets", "07" + std::string(64, '3'), PROV_DATA, PROV_FAILED_INVALID_FORMAT},
        {"complete", "08", PROV_COMPLETE, PROV_VALID},
        {"failed", "0901", PROV_FAILED, PROV_VALID},
        {"input complete", "04", PROV_INPUT_COMPLETE, PROV_VALID},
        {"capabilities", "01" + std::string(22, '0'), PROV_CAPABILITIES, PROV_VALID},
        {"type 10", "0a00", PROV_INVITE, PROV_FAILED_INVALID_PDU},
        {"type 63", "3f00", PROV_INVITE, PROV_FAILED_INVALID_PDU},
        {"type 10 of the right length for nothing", "0a", PROV_DATA, PROV_FAILED_INVALID_PDU},
    };
    for (const auto &c : cases) {
        Bytes pdu = hex(c.pdu);
        EXPECT_EQ(prov_pdu_check(pdu.data(), static_cast<uint16_t>(pdu.size()), c.expected_type), c.result)
            << c.what;
    }
    uint8_t one = 0;
    EXPECT_EQ(prov_pdu_check(&one, 0, PROV_INVITE), PROV_FAILED_UNEXPECTED_ERROR);
    EXPECT_EQ(prov_pdu_check(nullptr, 2, PROV_INVITE), PROV_FAILED_UNEXPECTED_ERROR);
    EXPECT_EQ(prov_pdu_param_size(PROV_DATA), 33);
    EXPECT_EQ(prov_pdu_param_size(10), -1);
}

TEST_F(ProvCore, CapabilitiesAndDataConvertBetweenWireAndHostOrder)
{
    /* The sample's capabilities, then one with every field distinct. */
    prov_capabilities_t cap;
    prov_capabilities_parse(&cap, s.capabilities_value.data());
    EXPECT_EQ(cap.element_num, 1);
    EXPECT_EQ(cap.algorithm, 1);
    Bytes wire = hex("0300010100080010020008");
    prov_capabilities_parse(&cap, wire.data());
    EXPECT_EQ(cap.element_num, 3);
    EXPECT_EQ(cap.algorithm, 0x0001);
    EXPECT_EQ(cap.public_key, 1);
    EXPECT_EQ(cap.static_oob, 0);
    EXPECT_EQ(cap.output_oob_size, 8);
    EXPECT_EQ(cap.output_oob_action, 0x0010);
    EXPECT_EQ(cap.input_oob_size, 2);
    EXPECT_EQ(cap.input_oob_action, 0x0008);
    Bytes back(11);
    prov_capabilities_build(back.data(), &cap);
    EXPECT_EQ(to_hex(back), to_hex(wire));

    prov_data_t data;
    Bytes plain = s.provisioning_data;
    plain.resize(sizeof(data));
    std::memcpy(&data, plain.data(), sizeof(data));
    prov_data_from_wire(&data);
    EXPECT_EQ(data.net_key_index, 0x0567);
    EXPECT_EQ(data.iv_index, 0x01020304u);
    EXPECT_EQ(data.unicast_address, 0x0b0c);
    prov_data_to_wire(&data);
    EXPECT_EQ(to_hex(reinterpret_cast<uint8_t *>(&data), PROV_DATA_SIZE), to_hex(s.provisioning_data));
}

/* ---- Capabilities and Start checks ---- */

struct CapCase {
    const char *what;
    prov_capabilities_t cap;
    bool valid;
};

TEST_F(ProvCore, CapabilitiesCheckEachRule)
{
    const CapCase cases[] = {
        {"sample: one element, P-256, nothing else", caps(1, 1, 0, 0, 0, 0, 0, 0), true},
        {"no element", caps(0, 1, 0, 0, 0, 0, 0, 0), false},
        {"P-256 plus a reserved algorithm bit", caps(1, 3, 0, 0, 0, 0, 0, 0), false},
        {"no algorithm", caps(1, 0, 0, 0, 0, 0, 0, 0), false},
        {"public key type 2", caps(1, 1, 2, 0, 0, 0, 0, 0), false},
        {"static OOB type 2", caps(1, 1, 1, 2, 0, 0, 0, 0), false},
        {"output size 8 with the alphanumeric action", caps(1, 1, 0, 0, 8, 0x10, 0, 0), true},
        {"output size 9", caps(1, 1, 0, 0, 9, 0x10, 0, 0), false},
        {"output action 0x20", caps(1, 1, 0, 0, 4, 0x20, 0, 0), false},
        {"output size without action", caps(1, 1, 0, 0, 4, 0, 0, 0), false},
        {"output action without size", caps(1, 1, 0, 0, 0, 1, 0, 0), false},
        {"input size 8 with every action", caps(1, 1, 0, 0, 0, 0, 8, 0x0F), true},
        {"input size 9", caps(1, 1, 0, 0, 0, 0, 9, 1), false},
        {"input action 0x10", caps(1, 1, 0, 0, 0, 0, 1, 0x10), false},
        {"input size without action", caps(1, 1, 0, 0, 0, 0, 1, 0), false},
        {"input action without size", caps(1, 1, 0, 0, 0, 0, 0, 2), false},
    };
    for (const auto &c : cases) {
        set_cap(c.cap);
        EXPECT_EQ(prov_cap_check() == 0, c.valid) << c.what;
    }
    /* Each rule has its own code. */
    std::vector<uint32_t> codes;
    for (const auto &c : cases) {
        set_cap(c.cap);
        uint32_t code = prov_cap_check();
        if (code != 0 && std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
    }
    EXPECT_EQ(codes.size(), 10u);
}

struct StartCase {
    const char *what;
    prov_start_t start;
    bool valid;
};

TEST_F(ProvCore, StartCheckAgainstTheCapabilities)
{
    /* OOB public key, static OOB, output size 4 (blink, beep, numeric), input size 2
     * (push, alphanumeric). */
    set_cap(caps(1, 1, 1, 1, 4, 0x0B, 2, 0x09));
    const StartCase cases[] = {
        {"no OOB", {0, 0, 0, 0, 0}, true},
        {"algorithm 1", {1, 0, 0, 0, 0}, false},
        {"OOB public key, supported", {0, 1, 0, 0, 0}, true},
        {"public key 2", {0, 2, 0, 0, 0}, false},
        {"no OOB with an action", {0, 0, 0, 1, 0}, false},
        {"no OOB with a size", {0, 0, 0, 0, 1}, false},
        {"static OOB", {0, 0, 1, 0, 0}, true},
        {"static OOB with a size", {0, 0, 1, 0, 2}, false},
        {"output blink, size 4", {0, 0, 2, 0, 4}, true},
        {"output numeric, size 1", {0, 0, 2, 3, 1}, true},
        {"output size 0, supported action", {0, 0, 2, 1, 0}, true},
        {"output size 5 above the 4 supported", {0, 0, 2, 0, 5}, false},
        {"output vibrate, not supported", {0, 0, 2, 2, 1}, false},
        {"output action 5", {0, 0, 2, 5, 1}, false},
        {"output action 32", {0, 0, 2, 32, 1}, false},
        {"output action 255", {0, 0, 2, 255, 1}, false},
        {"input push, size 2", {0, 0, 3, 0, 2}, true},
        {"input alphanumeric", {0, 0, 3, 3, 1}, true},
        {"input twist, not supported", {0, 0, 3, 1, 1}, false},
        {"input size 3", {0, 0, 3, 0, 3}, false},
        {"method 4", {0, 0, 4, 0, 0}, false},
    };
    for (const auto &c : cases) {
        prov_ctx.pctx_tmp->prov_start = c.start;
        EXPECT_EQ(prov_start_check() == 0, c.valid) << c.what;
    }
    /* Without OOB public key or static OOB support those Starts fail. */
    set_cap(caps(1, 1, 0, 0, 0, 0, 0, 0));
    prov_ctx.pctx_tmp->prov_start = prov_start_t{0, 1, 0, 0, 0};
    EXPECT_NE(prov_start_check(), 0u);
    prov_ctx.pctx_tmp->prov_start = prov_start_t{0, 0, 1, 0, 0};
    EXPECT_NE(prov_start_check(), 0u);
    prov_ctx.pctx_tmp->prov_start = prov_start_t{0, 0, 2, 0, 0};
    EXPECT_NE(prov_start_check(), 0u) << "output OOB without output capabilities";
}

TEST_F(ProvCore, AuthValueTypeAndPlacement)
{
    struct {
        prov_start_t start;
        prov_auth_value_type_t type;
    } types[] = {
        {{0, 0, 0, 0, 0}, PROV_AUTH_VALUE_TYPE_NONE},   {{0, 0, 1, 0, 0}, PROV_AUTH_VALUE_TYPE_BINARY},
        {{0, 0, 2, 0, 4}, PROV_AUTH_VALUE_TYPE_NUMERIC}, {{0, 0, 2, 3, 4}, PROV_AUTH_VALUE_TYPE_NUMERIC},
        {{0, 0, 2, 4, 4}, PROV_AUTH_VALUE_TYPE_ALPHANUMERIC}, {{0, 0, 3, 2, 4}, PROV_AUTH_VALUE_TYPE_NUMERIC},
        {{0, 0, 3, 3, 4}, PROV_AUTH_VALUE_TYPE_ALPHANUMERIC}, {{0, 0, 7, 0, 0}, PROV_AUTH_VALUE_TYPE_NONE},
    };
    for (auto &t : types)
        EXPECT_EQ(prov_auth_value_type_get(&t.start), t.type) << int(t.start.auth_method);

    uint8_t *auth = prov_ctx.pctx_tmp->auth_value;
    /* A 6-digit number, 123456, as three octets. */
    const uint8_t number[3] = {0x01, 0xE2, 0x40};
    std::memset(auth, 0, 16);
    EXPECT_TRUE(prov_auth_value_place(PROV_AUTH_VALUE_TYPE_NUMERIC, number, 3));
    EXPECT_EQ(to_hex(auth, 16), "0000000000000000000000000001e240");
    const uint8_t text[4] = {'A', 'B', '1', '2'};
    std::memset(auth, 0, 16);
    EXPECT_TRUE(prov_auth_value_place(PROV_AUTH_VALUE_TYPE_ALPHANUMERIC, text, 4));
    EXPECT_EQ(to_hex(auth, 16), "41423132000000000000000000000000");
    Bytes too_long(17, 0xFF);
    std::memset(auth, 0, 16);
    EXPECT_FALSE(prov_auth_value_place(PROV_AUTH_VALUE_TYPE_BINARY, too_long.data(), 17));
    EXPECT_EQ(to_hex(auth, 16), std::string(32, '0'));
}

}  // namespace
}  // namespace prov_test
