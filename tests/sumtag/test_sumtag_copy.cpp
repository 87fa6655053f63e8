#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sumtag_copy.h"
#include "sumtag_test_util.h"

namespace {

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class CopySizes : public ::testing::TestWithParam<size_t> {};

TEST_P(CopySizes, DestinationEqualsSourceAndSourceIsUnchanged)
{
    ScratchDir dir;
    const std::string data = pattern_bytes(GetParam(), 3);
    write_file(dir / "src", data);
    ASSERT_TRUE(sumtag_copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), data);
    EXPECT_EQ(read_file(dir / "src"), data);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "src"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySizes, ::testing::Values(0u, 1u, 511u, 512u, 513u, 100003u));

TEST(Copy, ExistingDestinationIsReplacedByANewFileNotRewrittenInPlace)
{
    // A hard link to the old destination still sees the old bytes afterwards: the new
    // content was never written into the old file, so no reader ever saw it half-written.
    ScratchDir dir;
    const std::string old_data = pattern_bytes(3000, 9);
    write_file(dir / "src", "new");
    write_file(dir / "dst", old_data);
    ASSERT_EQ(::link((dir / "dst").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);

    ASSERT_TRUE(sumtag_copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), "new");
    EXPECT_EQ(read_file(dir / "old"), old_data);
    EXPECT_EQ(mode_of(dir / "dst"), 0640u) << "the replaced file keeps its permission bits";
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "old", "src"}));
}

TEST(Copy, NewDestinationGetsDefaultPermissions)
{
    ScratchDir dir;
    write_file(dir / "src", "x");
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0600), 0);
    const mode_t mask = ::umask(022);
    const bool ok = sumtag_copy_file(dir / "src", dir / "dst");
    ::umask(mask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(dir / "dst"), 0644u);
}

TEST(Copy, FailedReadLeavesExistingDestinationAndNoTemporaryFile)
{
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0); // opens, but every read fails
    write_file(dir / "dst", "keep me");
    EXPECT_FALSE(sumtag_copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), "keep me");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "src"}));
}

TEST(Copy, DestinationThatCannotBeOpenedForWritingIsRefused)
{
    ScratchDir dir;
    write_file(dir / "src", "data");
    ASSERT_EQ(::mkdir((dir / "dst").c_str(), 0755), 0);
    write_file(dir / "dst/inner", "inner");
    EXPECT_FALSE(sumtag_copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/inner"), "inner");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "src"}));
}

// The temporary file beside the destination must itself have a valid name: a
// destination whose file name is as long as the system allows is still written.
TEST(Copy, DestinationWithTheLongestFileNameIsWritten)
{
    ScratchDir dir;
    write_file(dir / "src", "data");
    const std::string name(NAME_MAX, 'd');
    ASSERT_TRUE(sumtag_copy_file(dir / "src", dir / name));
    EXPECT_EQ(read_file(dir / name), "data");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{name, "src"}));
}

TEST(Copy, MissingSourceOrMissingFolderFails)
{
    ScratchDir dir;
    write_file(dir / "src", "data");
    EXPECT_FALSE(sumtag_copy_file(dir / "absent", dir / "dst"));
    EXPECT_FALSE(sumtag_copy_file(dir / "src", dir / "no/such/dst"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"src"}));
}

} // namespace
