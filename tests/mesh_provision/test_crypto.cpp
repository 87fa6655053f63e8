// The procedure's cryptography against the Mesh Profile's provisioning sample, from the
// device's side and from the provisioner's, and against Mbed TLS as an independent P-256
// peer; refused keys and refused Provisioning Data.
#include <mbedtls/ecp.h>

#include <cstring>

#include "host_crypto.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

using prov_samples::hex;
using prov_samples::reversed;
using prov_samples::to_hex;

class ProvCrypto : public ProvTest {
protected:
    void SetUp() override
    {
        ProvTest::SetUp();
        ASSERT_TRUE(prov_allocate());
        tmp = prov_ctx.pctx_tmp;
    }
    /* The own key pair, ConfirmationInputs and ECDHSecret of one side of the sample. */
    void sample_side(bool device)
    {
        Bytes priv = device ? s.device_private_key : s.prov_private_key;
        Bytes pub = device ? s.device_public_key : s.prov_public_key;
        ASSERT_TRUE(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 32));
        ASSERT_TRUE(prov_params_set(PROV_PARAMS_PUBLIC_KEY, pub.data(), 64));
        Bytes inputs = s.invite_value;
        inputs.insert(inputs.end(), s.capabilities_value.begin(), s.capabilities_value.end());
        inputs.insert(inputs.end(), s.start_value.begin(), s.start_value.end());
        inputs.insert(inputs.end(), s.prov_public_key.begin(), s.prov_public_key.end());
        inputs.insert(inputs.end(), s.device_public_key.begin(), s.device_public_key.end());
        ASSERT_EQ(inputs.size(), size_t(CONFIRMATION_INPUTS_LENGTH));
        std::memcpy(tmp->conf_inputs, inputs.data(), inputs.size());
        EXPECT_EQ(to_hex(tmp->conf_inputs, CONFIRMATION_INPUTS_LENGTH), to_hex(s.confirmation_inputs));

        Bytes peer = device ? s.prov_public_key : s.device_public_key;
        ASSERT_TRUE(prov_ecc_key_validate(peer.data()));
        /* Left little-endian for the ECDH primitive. */
        EXPECT_EQ(to_hex(peer.data(), 32), to_hex(reversed(Bytes(
                                                device ? s.prov_public_key.begin() : s.device_public_key.begin(),
                                                (device ? s.prov_public_key.begin() : s.device_public_key.begin()) + 32))));
        ASSERT_TRUE(prov_ecdh_secret_gen(peer.data(), tmp->private_key, tmp->ecdh_secrect));
        EXPECT_EQ(to_hex(tmp->ecdh_secrect, 32), to_hex(s.ecdh_secret));
        EXPECT_EQ(to_hex(tmp->private_key, 32), to_hex(priv)) << "private key restored";
        prov_conf_keys_gen();
    }
    prov_ctx_tmp_t *tmp = nullptr;
};

TEST_F(ProvCrypto, DeviceSideReproducesEverySampleValue)
{
    sample_side(true);
    EXPECT_EQ(to_hex(tmp->conf_salt, 16), to_hex(s.confirmation_salt));
    EXPECT_EQ(to_hex(tmp->conf_key, 16), to_hex(s.confirmation_key));
    uint8_t conf_key[16];
    ASSERT_TRUE(prov_conf_key_get(conf_key));
    EXPECT_EQ(to_hex(conf_key, 16), to_hex(s.confirmation_key));

    uint8_t confirmation[16];
    prov_confirmation_gen(confirmation, s.device_random.data(), s.auth_value.data());
    EXPECT_EQ(to_hex(confirmation, 16), to_hex(s.device_confirmation));

    /* The provisioner's confirmation as received, checked against its random. */
    std::memcpy(tmp->conf, s.prov_confirmation.data(), 16);
    std::memcpy(tmp->auth_value, s.auth_value.data(), 16);
    EXPECT_TRUE(prov_confirmation_check(s.prov_random.data()));
    Bytes other_random = s.prov_random;
    other_random[15] ^= 0x01;
    EXPECT_FALSE(prov_confirmation_check(other_random.data()));
    tmp->auth_value[0] = 1;
    EXPECT_FALSE(prov_confirmation_check(s.prov_random.data())) << "another AuthValue";
    tmp->auth_value[0] = 0;

    prov_data_keys_gen(s.prov_random.data(), s.device_random.data());
    EXPECT_EQ(to_hex(tmp->prov_salt, 16), to_hex(s.provisioning_salt));
    uint8_t session_key[16], nonce[13], dev_key[16];
    prov_session_keys_gen(session_key, nonce, dev_key);
    EXPECT_EQ(to_hex(session_key, 16), to_hex(s.session_key));
    EXPECT_EQ(to_hex(nonce, 13), to_hex(s.session_nonce));
    EXPECT_EQ(to_hex(dev_key, 16), to_hex(s.device_key));

    Bytes data = s.encrypted_provisioning_data;
    data.insert(data.end(), s.provisioning_data_mic.begin(), s.provisioning_data_mic.end());
    uint8_t key_out[16] = {0};
    ASSERT_TRUE(prov_data_crypto(key_out, data.data(), false));
    EXPECT_EQ(to_hex(data.data(), PROV_DATA_SIZE), to_hex(s.provisioning_data));
    EXPECT_EQ(to_hex(key_out, 16), to_hex(s.device_key));
}

TEST_F(ProvCrypto, ProvisionerSideEncryptsTheSampleData)
{
    sample_side(false);
    uint8_t confirmation[16];
    prov_confirmation_gen(confirmation, s.prov_random.data(), s.auth_value.data());
    EXPECT_EQ(to_hex(confirmation, 16), to_hex(s.prov_confirmation));
    std::memcpy(tmp->conf, s.device_confirmation.data(), 16);
    EXPECT_TRUE(prov_confirmation_check(s.device_random.data()));

    prov_data_keys_gen(s.prov_random.data(), s.device_random.data());
    Bytes data = s.provisioning_data;
    data.resize(PROV_DATA_SIZE + PROV_DATA_MIC_SIZE);
    uint8_t dev_key[16];
    ASSERT_TRUE(prov_data_crypto(dev_key, data.data(), true));
    EXPECT_EQ(to_hex(data.data(), PROV_DATA_SIZE), to_hex(s.encrypted_provisioning_data));
    EXPECT_EQ(to_hex(data.data() + PROV_DATA_SIZE, 8), to_hex(s.provisioning_data_mic));
    EXPECT_EQ(to_hex(dev_key, 16), to_hex(s.device_key));
    /* The Data PDU as the sample sends it. */
    Bytes pdu = {PROV_DATA};
    pdu.insert(pdu.end(), data.begin(), data.end());
    EXPECT_EQ(to_hex(pdu), to_hex(s.pdu("data")));
}

TEST_F(ProvCrypto, AlteredProvisioningDataIsRefused)
{
    sample_side(true);
    prov_data_keys_gen(s.prov_random.data(), s.device_random.data());
    const size_t flips[] = {0, 12, 24, 25, 32};
    for (size_t at : flips) {
        Bytes data = s.encrypted_provisioning_data;
        data.insert(data.end(), s.provisioning_data_mic.begin(), s.provisioning_data_mic.end());
        data[at] ^= 0x10;
        uint8_t dev_key[16];
        host_log::clear();
        EXPECT_FALSE(prov_data_crypto(dev_key, data.data(), false)) << "octet " << at;
        EXPECT_EQ(logged("prov_data_crypto: decrypt failed!"), 1u);
    }
}

/* d x G computed by Mbed TLS, big-endian X || Y. */
Bytes public_of(const Bytes &private_key)
{
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    Bytes out(64);
    if (mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_mpi_read_binary(&d, private_key.data(), 32) != 0 ||
        mbedtls_ecp_mul(&grp, &q, &d, &grp.G, nullptr, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&q.X, out.data(), 32) != 0 ||
        mbedtls_mpi_write_binary(&q.Y, out.data() + 32, 32) != 0)
        out.clear();
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    return out;
}

TEST_F(ProvCrypto, KeyPairsAreBigEndianAndMatchAnIndependentPeer)
{
    /* Mbed TLS agrees with the sample's key pairs. */
    EXPECT_EQ(to_hex(public_of(s.device_private_key)), to_hex(s.device_public_key));
    EXPECT_EQ(to_hex(public_of(s.prov_private_key)), to_hex(s.prov_public_key));

    /* A key pair made from the sample private key (the random octets are the
     * little-endian private key). */
    doubles::script_rand(reversed(s.prov_private_key));
    ASSERT_TRUE(prov_ecc_key_gen());
    EXPECT_EQ(to_hex(tmp->private_key, 32), to_hex(s.prov_private_key));
    EXPECT_EQ(to_hex(tmp->public_key, 64), to_hex(s.prov_public_key));

    /* Fresh key pairs: each one consistent, each one new. */
    Bytes last;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(prov_ecc_key_gen());
        Bytes priv(tmp->private_key, tmp->private_key + 32);
        Bytes pub(tmp->public_key, tmp->public_key + 64);
        EXPECT_EQ(to_hex(public_of(priv)), to_hex(pub));
        EXPECT_NE(pub, last);
        last = pub;
    }
}

TEST_F(ProvCrypto, KeyGenerationFailureIsReported)
{
    /* 32 octets that are not a private key (the group order and above). */
    doubles::script_rand(Bytes(32, 0xFF));
    Bytes before(tmp->public_key, tmp->public_key + 64);
    EXPECT_FALSE(prov_ecc_key_gen());
    EXPECT_EQ(logged("prov_ecc_key_gen: failed to generate ecc key!"), 1u);
}

TEST_F(ProvCrypto, PublicKeysOffTheCurveAreRefused)
{
    struct {
        const char *what;
        Bytes key;
    } cases[] = {
        {"Y + 1", [&] { Bytes k = s.prov_public_key; k[63] ^= 0x01; return k; }()},
        {"X altered", [&] { Bytes k = s.prov_public_key; k[0] ^= 0x80; return k; }()},
        {"the point at infinity (all zero)", Bytes(64, 0)},
        {"coordinates not below p", Bytes(64, 0xFF)},
        {"X and Y swapped", [&] {
             Bytes k(s.prov_public_key.begin() + 32, s.prov_public_key.end());
             k.insert(k.end(), s.prov_public_key.begin(), s.prov_public_key.begin() + 32);
             return k;
         }()},
    };
    Bytes priv = s.device_private_key;
    ASSERT_TRUE(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 32));
    for (auto &c : cases) {
        host_log::clear();
        Bytes key = c.key;
        EXPECT_FALSE(prov_ecc_key_validate(key.data())) << c.what;
        EXPECT_EQ(logged("prov_ecc_key_validate: invalid PublicKey"), 1u) << c.what;
        /* ECDH refuses it as well, and the private key stays as it was. */
        Bytes secret(32, 0xEE);
        EXPECT_FALSE(prov_ecdh_secret_gen(key.data(), tmp->private_key, secret.data())) << c.what;
        EXPECT_EQ(logged("prov_ecdh_secret_gen: failed to generate ECDH secret!"), 1u) << c.what;
        EXPECT_EQ(to_hex(tmp->private_key, 32), to_hex(s.device_private_key)) << c.what;
    }
    /* After those failures the key pair still agrees with the sample's peer. */
    Bytes peer = s.prov_public_key;
    ASSERT_TRUE(prov_ecc_key_validate(peer.data()));
    ASSERT_TRUE(prov_ecdh_secret_gen(peer.data(), tmp->private_key, tmp->ecdh_secrect));
    EXPECT_EQ(to_hex(tmp->ecdh_secrect, 32), to_hex(s.ecdh_secret));
}

}  // namespace
}  // namespace prov_test
