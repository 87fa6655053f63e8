/*
 * Checks the digest step on its own and through sumtag_run: known MD5 and SHA-256 answers, how a
 * file is split into feeds, and how each failure is reported. A spy backend forwards every call to
 * the Mbed TLS backend. It counts acquires, releases and feed lengths, and it can make one chosen
 * step fail. The suites that use it reset the shared spy in SetUp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sumtag.h"
#include "sumtag_digest.h"
#include "sumtag_test_util.h"

namespace {

// Captures what a function prints to a FILE *.
class Capture {
public:
    // open_memstream grows buf_ and sets len_ as text is written, but both are brought up to date
    // only on a flush or close. That is why text() flushes first.
    Capture() : f_(open_memstream(&buf_, &len_)) {}
    ~Capture()
    {
        // fclose must come before free, since closing the stream can still update buf_.
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE *file() { return f_; }
    std::string text()
    {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    std::FILE *f_;
};

// Returns the digest text and passes back both the return code and whatever was printed to the
// error stream, so tests can check all three.
std::string digest_of(const std::string &path, sumtag_algo_t algo, const sumtag_hash_backend_t *backend,
                      int *rc, std::string *err_text)
{
    Capture err;
    std::string text;
    *rc = sumtag_digest_file(path.c_str(), algo, backend, &text, err.file());
    *err_text = err.text();
    return text;
}

struct KnownAnswer {
    sumtag_algo_t algo;
    const char *message;
    const char *digest;
};

class DigestKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

// Test vectors of RFC 1321 (appendix A.5) and FIPS 180-2 (appendix B).
TEST_P(DigestKnownAnswer, MatchesPublishedVector)
{
    ScratchDir dir;
    write_file(dir / "m.bin", GetParam().message);
    int rc = -1;
    std::string err;
    EXPECT_EQ(digest_of(dir / "m.bin", GetParam().algo, &sumtag_mbedtls_backend, &rc, &err),
              GetParam().digest);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DigestKnownAnswer,
    ::testing::Values(
        KnownAnswer{SUMTAG_ALGO_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        KnownAnswer{SUMTAG_ALGO_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        KnownAnswer{SUMTAG_ALGO_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        KnownAnswer{SUMTAG_ALGO_MD5,
                    "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                    "57edf4a22be3c955ac49da2e2107b67a"},
        KnownAnswer{SUMTAG_ALGO_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownAnswer{SUMTAG_ALGO_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownAnswer{SUMTAG_ALGO_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}));

// A backend that forwards to Mbed TLS, records what it is fed, and can fail one step.
enum Step { NONE, ACQUIRE, CREATE, FEED, RESULT, WRONG_LENGTH };

// A single global, because the backend functions reach test state only through this name.
struct Spy {
    Step fail = NONE;
    int code = 0;
    size_t fail_on_feed = 0; // the feed call (counted from 0) that fails
    std::vector<size_t> feeds;
    int acquired = 0;
    int released = 0;
};
Spy spy;

int spy_acquire(sumtag_algo_t algo, void **ctx)
{
    if (spy.fail == ACQUIRE) {
        return spy.code;
    }
    spy.acquired++;
    return sumtag_mbedtls_backend.acquire(algo, ctx);
}
int spy_create(void *ctx)
{
    return spy.fail == CREATE ? spy.code : sumtag_mbedtls_backend.create(ctx);
}
int spy_feed(void *ctx, const unsigned char *data, size_t len)
{
    // The check runs before the length is recorded. With fail_on_feed set to 2, the third call
    // fails and feeds keeps only the two lengths that succeeded.
    if (spy.fail == FEED && spy.feeds.size() == spy.fail_on_feed) {
        return spy.code;
    }
    spy.feeds.push_back(len);
    return sumtag_mbedtls_backend.feed(ctx, data, len);
}
int spy_result(void *ctx, unsigned char *out, size_t out_size, size_t *out_len)
{
    if (spy.fail == RESULT) {
        return spy.code;
    }
    const int rc = sumtag_mbedtls_backend.result(ctx, out, out_size, out_len);
    // The real return code is kept, so the tool sees success together with a length that does not
    // match the algorithm.
    if (spy.fail == WRONG_LENGTH) {
        *out_len = static_cast<size_t>(spy.code);
    }
    return rc;
}
void spy_release(void *ctx)
{
    spy.released++;
    sumtag_mbedtls_backend.release(ctx);
}
const sumtag_hash_backend_t spy_backend = {spy_acquire, spy_create, spy_feed, spy_result, spy_release};

class DigestChunks : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { spy = Spy(); }
};

TEST_P(DigestChunks, FileIsFedInChunksOfAtMost1024Bytes)
{
    const size_t size = GetParam();
    ScratchDir dir;
    const std::string data = pattern_bytes(size, 7);
    write_file(dir / "img.bin", data);

    int rc = -1;
    std::string err;
    const std::string chunked = digest_of(dir / "img.bin", SUMTAG_ALGO_SHA256, &spy_backend, &rc, &err);
    ASSERT_EQ(rc, 0) << err;

    // The count rounds up. With a chunk of 1024, 1025 bytes give 2 feeds (1024 then 1), and an
    // empty file gives none.
    ASSERT_EQ(spy.feeds.size(), (size + SUMTAG_DIGEST_CHUNK - 1) / SUMTAG_DIGEST_CHUNK);
    size_t total = 0;
    for (size_t i = 0; i < spy.feeds.size(); i++) {
        // Only the last feed may be short. Every feed must be non-empty, so a trailing zero-length
        // feed fails the test.
        if (i + 1 < spy.feeds.size()) {
            EXPECT_EQ(spy.feeds[i], SUMTAG_DIGEST_CHUNK) << "chunk " << i;
        }
        EXPECT_GT(spy.feeds[i], 0u);
        total += spy.feeds[i];
    }
    EXPECT_EQ(total, size);
    // One acquire and one release per file show that the context is set up once and freed once.
    EXPECT_EQ(spy.acquired, 1);
    EXPECT_EQ(spy.released, 1);
    EXPECT_EQ(chunked.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DigestChunks, ::testing::Values(0u, 1u, 1023u, 1024u, 1025u, 4096u, 70001u));

struct FaultCase {
    Step step;
    int code;
    const char *message;
};

class DigestFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { spy = Spy(); }
};

// Each failing step of the hashing service prints its own message with the library's
// error code; the tool then exits with status 4 and writes no copy.
TEST_P(DigestFault, FailingStepIsReportedAndNoCopyIsWritten)
{
    const FaultCase &c = GetParam();
    spy.fail = c.step;
    spy.code = c.code;
    // Assuming 1024-byte chunks, the 5000-byte image needs five feeds, so the failure hits the
    // third, after two chunks were hashed.
    spy.fail_on_feed = 2;

    ScratchDir dir;
    write_file(dir / "fw.bin", pattern_bytes(5000, 1));
    write_file(dir / "fw.trace", "trace");
    const std::string image = dir / "fw.bin";
    const char *argv[] = {"sumtag", image.c_str()};
    Capture out, err;
    EXPECT_EQ(sumtag_run(2, argv, out.file(), err.file(), &spy_backend), SUMTAG_EXIT_DIGEST);
    // The error code is printed in decimal, so -0x002F appears as -47 and -0x5180 as -20864. For
    // WRONG_LENGTH the result call succeeded, so the code is 0 and the bad length 20 is shown.
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(out.text(), "");
    // Even the trace, which needs no digest of its own, is not copied once hashing fails.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"fw.bin", "fw.trace"}));
    // Each acquire must be matched by a release on every failure path. When acquire itself fails,
    // neither count moves.
    EXPECT_EQ(spy.released, spy.acquired) << "hash context leaked";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DigestFault,
    ::testing::Values(
        FaultCase{ACQUIRE, -0x5180, "CryptAcquireContext() fails, error code: -20864\n"},
        FaultCase{CREATE, -0x002F, "CryptCreateHash() fails, error code: -47\n"},
        FaultCase{FEED, -0x002F, "CryptHashData() fails, error code: -47\n"},
        FaultCase{RESULT, -0x0074, "CryptGetHashParam() fails, error code: -116\n"},
        FaultCase{WRONG_LENGTH, 20, "CryptGetHashParam() fails, dwHashLen = 20, error code: 0\n"}));

TEST(DigestFile, UnopenableFileIsReported)
{
    ScratchDir dir;
    int rc = 0;
    std::string err;
    digest_of(dir / "gone.bin", SUMTAG_ALGO_MD5, &sumtag_mbedtls_backend, &rc, &err);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, "open " + (dir / "gone.bin") + " fails.\n");
}

TEST(DigestFile, ReadErrorIsNotTakenForEndOfFile)
{
    // A folder opens for reading on Linux but every read fails: the digest of "no bytes"
    // must not be given for it.
    ScratchDir dir;
    int rc = 0;
    std::string err;
    // The scratch folder itself is passed as the file to hash.
    const std::string text = digest_of(dir.path(), SUMTAG_ALGO_MD5, &sumtag_mbedtls_backend, &rc, &err);
    EXPECT_NE(rc, 0);
    // No digest text may come out of a failed read.
    EXPECT_EQ(text, "");
    EXPECT_EQ(err, "read " + dir.path() + " fails.\n");
}

} // namespace
