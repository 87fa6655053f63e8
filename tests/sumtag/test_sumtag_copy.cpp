#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs sumtag_copy_file in a child process; when the tests run as root the child first
// becomes the unprivileged user "nobody", so that permission bits apply to it.
bool copy_as_unprivileged_user(const std::string &src, const std::string &dst)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        ::_exit(sumtag_copy_file(src, dst) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "child could not drop its privileges";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Copy, WriteProtectedDestinationIsNotReplaced)
{
    // The folder is writable, so a rename would succeed: the refusal must come from the
    // destination's own permission bits, as opening it for writing would.
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    write_file(dir / "src", "new");
    write_file(dir / "dst", "protected");
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "dst").c_str(), 0444), 0);
    EXPECT_FALSE(copy_as_unprivileged_user(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), "protected");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "src"}));

    write_file(dir / "open", "old");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0666), 0);
    EXPECT_TRUE(copy_as_unprivileged_user(dir / "src", dir / "open")) << "a writable destination is replaced";
    EXPECT_EQ(read_file(dir / "open"), "new");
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
