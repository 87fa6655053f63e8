#include <gtest/gtest.h>

#include "sumtag_name.h"

namespace {

struct Argv0Case {
    const char *argv0;
    sumtag_algo_t algo;
};

class ProgramName : public ::testing::TestWithParam<Argv0Case> {};

TEST_P(ProgramName, SelectsAlgorithmFromFileNamePartBeforeLastDot)
{
    EXPECT_EQ(sumtag_algo_from_argv0(GetParam().argv0), GetParam().algo) << GetParam().argv0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramName,
    ::testing::Values(Argv0Case{"sumtag", SUMTAG_ALGO_MD5}, Argv0Case{"sha256tag", SUMTAG_ALGO_SHA256},
                      Argv0Case{"sha256", SUMTAG_ALGO_SHA256}, Argv0Case{"sha25", SUMTAG_ALGO_MD5},
                      Argv0Case{"sha256_tool.exe", SUMTAG_ALGO_SHA256},
                      Argv0Case{"C:\\kit\\bin\\sha256_tool.exe", SUMTAG_ALGO_SHA256},
                      Argv0Case{"./sha256tag", SUMTAG_ALGO_SHA256},
                      Argv0Case{"/opt/kit.d/sha256tag", SUMTAG_ALGO_SHA256},
                      Argv0Case{"/opt/sha256.d/sumtag", SUMTAG_ALGO_MD5},
                      Argv0Case{"md5tag.sha256", SUMTAG_ALGO_MD5},
                      Argv0Case{"SHA256tag", SUMTAG_ALGO_MD5}, Argv0Case{"xsha256", SUMTAG_ALGO_MD5},
                      Argv0Case{"", SUMTAG_ALGO_MD5}));

TEST(AlgorithmNames, ShortNamesAndDigestLengths)
{
    EXPECT_STREQ(sumtag_algo_name(SUMTAG_ALGO_MD5), "md5");
    EXPECT_STREQ(sumtag_algo_name(SUMTAG_ALGO_SHA256), "sha256");
    EXPECT_EQ(sumtag_algo_digest_len(SUMTAG_ALGO_MD5), 16u);
    EXPECT_EQ(sumtag_algo_digest_len(SUMTAG_ALGO_SHA256), 32u);
}

struct SplitCase {
    const char *path;
    sumtag_path_status_t status;
    const char *stem;
    const char *ext;
};

class PathSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PathSplit, CutsAtLastDotOfTheFileName)
{
    const SplitCase &c = GetParam();
    sumtag_path_parts_t parts;
    ASSERT_EQ(sumtag_path_split(c.path, &parts), c.status) << c.path;
    if (c.status == SUMTAG_PATH_OK) {
        EXPECT_EQ(parts.stem, c.stem);
        EXPECT_EQ(parts.ext, c.ext);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathSplit,
    ::testing::Values(SplitCase{"fw.bin", SUMTAG_PATH_OK, "fw", "bin"},
                      SplitCase{"release.1/fw.bin", SUMTAG_PATH_OK, "release.1/fw", "bin"},
                      SplitCase{"/abs/app.img.bin", SUMTAG_PATH_OK, "/abs/app.img", "bin"},
                      SplitCase{"../fw.bin", SUMTAG_PATH_OK, "../fw", "bin"},
                      SplitCase{".hidden.bin", SUMTAG_PATH_OK, ".hidden", "bin"},
                      SplitCase{"fw.", SUMTAG_PATH_OK, "fw", ""},
                      SplitCase{"fw", SUMTAG_PATH_NO_EXTENSION, "", ""},
                      SplitCase{"dir/fw", SUMTAG_PATH_NO_EXTENSION, "", ""},
                      SplitCase{"release.1/fw", SUMTAG_PATH_DOT_IN_DIRECTORY, "", ""},
                      SplitCase{"./fw", SUMTAG_PATH_DOT_IN_DIRECTORY, "", ""},
                      SplitCase{"a.b/c/", SUMTAG_PATH_DOT_IN_DIRECTORY, "", ""},
                      SplitCase{".bin", SUMTAG_PATH_EMPTY_STEM, "", ""},
                      SplitCase{"out/.bin", SUMTAG_PATH_EMPTY_STEM, "", ""}));

TEST(OutputNames, DigestGoesBetweenStemAndExtensionOfEveryCopy)
{
    sumtag_path_parts_t parts;
    ASSERT_EQ(sumtag_path_split("release.1/fw.bin", &parts), SUMTAG_PATH_OK);
    const sumtag_names_t n = sumtag_output_names(parts, "00ff");
    EXPECT_EQ(n.image, "release.1/fw-00ff.bin");
    EXPECT_EQ(n.trace_src, "release.1/fw.trace");
    EXPECT_EQ(n.trace_dst, "release.1/fw-00ff.trace");
    EXPECT_EQ(n.disasm_src, "release.1/fw.disasm");
    EXPECT_EQ(n.disasm_dst, "release.1/fw-00ff.disasm");
}

TEST(DigestText, TwoLowerCaseHexDigitsPerByteInOrder)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(sumtag_hex(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(sumtag_hex(bytes, 0), "");
}

} // namespace
