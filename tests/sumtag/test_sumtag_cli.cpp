// Runs the built sumtag program as a process, as a release script would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sumtag_test_util.h"

namespace {

// Paths of the two built programs come from macros defined at build time.
const std::string kSumtag = SUMTAG_EXE;
const std::string kSha256tag = SHA256TAG_EXE;

// Digest text of a file as the coreutils command line (md5sum or sha256sum) prints it.
std::string peer_digest(const std::string &tool, const ScratchDir &dir, const std::string &name)
{
    // The "--" stops the peer tool from reading a file name as an option. Its output starts with
    // the digest followed by a space, so the text before the first space is the digest.
    const ProcResult r = run_process(tool, {tool, "--", name}, dir.path());
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
    return r.out.substr(0, r.out.find(' '));
}

// One image size, and whether the SHA-256 program is run instead of the MD5 one.
struct PeerCase {
    size_t size;
    bool sha256;
};

class DigestAgainstCoreutils : public ::testing::TestWithParam<PeerCase> {};

TEST_P(DigestAgainstCoreutils, OutputNameCarriesTheSameDigestAndCopyIsExact)
{
    const PeerCase &c = GetParam();
    ScratchDir dir;
    // Using the size as the seed gives each size its own bytes.
    const std::string data = pattern_bytes(c.size, static_cast<unsigned>(c.size));
    write_file(dir / "img.bin", data);
    // The modification time taken here is compared after the run to show the image was never
    // written to.
    struct stat before{};
    ASSERT_EQ(::stat((dir / "img.bin").c_str(), &before), 0);

    const std::string exe = c.sha256 ? kSha256tag : kSumtag;
    const ProcResult r = run_process(exe, {exe, "img.bin"}, dir.path());
    const std::string digest = peer_digest(c.sha256 ? "sha256sum" : "md5sum", dir, "img.bin");
    // 32 and 64 are the hex lengths of MD5 and SHA-256 digests, so a failed peer run is caught
    // before the expected name is built from it.
    ASSERT_EQ(digest.size(), c.sha256 ? 64u : 32u);

    // The digest goes between the stem and the extension, so img.bin becomes img-<digest>.bin in
    // the same folder.
    const std::string out_name = "img-" + digest + ".bin";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Output Image:  " + out_name + "\n");
    EXPECT_EQ(r.err, "");
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing megabytes of binary data when
    // the copy differs.
    EXPECT_TRUE(read_file(dir / out_name) == data) << "copy differs from the image";
    // The copy sorts first because '-' comes before '.'. The exact listing also shows that no
    // temporary or extra file was left behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"img-" + digest + ".bin", "img.bin"}));

    // The source image is never changed.
    struct stat after{};
    ASSERT_EQ(::stat((dir / "img.bin").c_str(), &after), 0);
    EXPECT_TRUE(read_file(dir / "img.bin") == data);
    // Equal seconds and nanoseconds show the source was not written to, not just that its content
    // still matches.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Empty, small, around the 512-byte copy and 1024-byte digest chunks, and a few
// megabytes that are not a multiple of either.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DigestAgainstCoreutils,
    ::testing::Values(PeerCase{0, false}, PeerCase{0, true}, PeerCase{3, false}, PeerCase{3, true},
                      PeerCase{511, false}, PeerCase{1024, true}, PeerCase{1025, false},
                      PeerCase{1537, true}, PeerCase{3 * 1024 * 1024 + 777, false},
                      PeerCase{3 * 1024 * 1024 + 777, true}));

// An empty image must still be hashed and copied. The expected name carries the MD5 of no bytes,
// the same value as the empty-message vector in the digest tests.
TEST(SumtagCli, EmptyImageGetsTheMd5OfNoBytes)
{
    ScratchDir dir;
    write_file(dir / "fw.bin", "");
    const ProcResult r = run_process(kSumtag, {"sumtag", "fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Output Image:  fw-d41d8cd98f00b204e9800998ecf8427e.bin\n");
    EXPECT_EQ(read_file(dir / "fw-d41d8cd98f00b204e9800998ecf8427e.bin"), "");
}

// Argument 0 to pass, the arguments after it, and the usage line the program is expected to print.
struct UsageCase {
    const char *argv0;
    std::vector<std::string> args;
    const char *usage;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, WrongArgumentCountPrintsUsageLineAndExits1)
{
    ScratchDir dir;
    // kSumtag is always the program that runs and only argument 0 changes between cases, so the
    // expected usage line follows the name given as argument 0.
    std::vector<std::string> argv{GetParam().argv0};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const ProcResult r = run_process(kSumtag, argv, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().usage);
    EXPECT_EQ(r.err, "");
    // A usage error must not create any file.
    EXPECT_TRUE(dir.list().empty());
}

// Zero arguments, or two and more, are wrong. Argument 0 sha256_tool or a path ending in sha256tag
// is expected to give the SHA-256 usage line.
INSTANTIATE_TEST_SUITE_P(Table, Usage,
                         ::testing::Values(UsageCase{"sumtag", {}, "md5 [file]\n"},
                                           UsageCase{"sumtag", {"a.bin", "b.bin"}, "md5 [file]\n"},
                                           UsageCase{"sha256_tool", {}, "sha256 [file]\n"},
                                           UsageCase{"/usr/bin/sha256tag", {"a", "b", "c"}, "sha256 [file]\n"}));

TEST(SumtagCli, MissingImageExits2)
{
    ScratchDir dir;
    const ProcResult r = run_process(kSumtag, {"sumtag", "nope.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "nope.bin doesn't exist!\n");
    EXPECT_EQ(r.out, "");
}

struct RefusedCase {
    const char *image;
    const char *message;
};

class RefusedPath : public ::testing::TestWithParam<RefusedCase> {};

// No extension, a last '.' inside a directory name, or nothing before the extension:
// status 3 and nothing written anywhere.
TEST_P(RefusedPath, Exits3AndWritesNothing)
{
    ScratchDir dir;
    // Every refused path exists as a real file, so a refusal cannot come from a missing file. The
    // listings taken before and after show that no copy appeared in any of the three folders.
    ASSERT_EQ(::mkdir((dir / "release.1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    for (const char *f : {"fw", "release.1/fw", "out/.bin", ".bin"}) {
        write_file(dir / f, "image");
    }
    const std::vector<std::string> top = dir.list();

    // The image path is relative and is resolved against the scratch folder, which is the child's
    // working folder.
    const ProcResult r = run_process(kSumtag, {"sumtag", GetParam().image}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, GetParam().message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.list(), top);
    EXPECT_EQ(list_dir(dir / "release.1"), std::vector<std::string>{"fw"});
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{".bin"});
}

// ./fw and release.1/fw have a dot only in their folder part, so they count as having no
// extension. .bin and out/.bin have an extension but an empty stem.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPath,
    ::testing::Values(RefusedCase{"fw", "fw doesn't have an extension name!\n"},
                      RefusedCase{"release.1/fw", "release.1/fw doesn't have an extension name!\n"},
                      RefusedCase{"./fw", "./fw doesn't have an extension name!\n"},
                      RefusedCase{"out/.bin", "out/.bin doesn't have a file name before its extension!\n"},
                      RefusedCase{".bin", ".bin doesn't have a file name before its extension!\n"}));

// Only the last dot of the final path component splits the name, so release.1/fw.bin gives
// release.1/fw-<digest>.bin and the copy stays in that folder.
TEST(SumtagCli, LastDotOfTheFileNameIsUsedUnderADottedFolder)
{
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "release.1").c_str(), 0755), 0);
    write_file(dir / "release.1/fw.bin", "abc");
    const ProcResult r = run_process(kSumtag, {"sumtag", "release.1/fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Output Image:  release.1/fw-900150983cd24fb0d6963f7d28e17f72.bin\n");
    EXPECT_EQ(read_file(dir / "release.1/fw-900150983cd24fb0d6963f7d28e17f72.bin"), "abc");
}

// A .trace file beside the image is copied under the same digest-tagged stem, and each copy is
// announced on its own output line.
TEST(SumtagCli, TracePresentDisasmAbsentCopiesOnlyTheTrace)
{
    ScratchDir dir;
    write_file(dir / "fw.bin", "abc");
    write_file(dir / "fw.trace", pattern_bytes(2000, 5));
    const std::string d = peer_digest("md5sum", dir, "fw.bin");
    const ProcResult r = run_process(kSumtag, {"sumtag", "fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The trace copy is named after the image's digest, not a digest of its own content.
    EXPECT_EQ(r.out, "Output Image:  fw-" + d + ".bin\nBackup Trace:  fw-" + d + ".trace\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / ("fw-" + d + ".trace")) == pattern_bytes(2000, 5));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"fw-" + d + ".bin", "fw-" + d + ".trace", "fw.bin",
                                                    "fw.trace"}));
}

// Running kSumtag with argument 0 sha256_tool is expected to switch the whole run to SHA-256,
// including the names of the trace and disasm copies.
TEST(SumtagCli, TraceAndDisasmAreBothCopiedUnderTheSha256Name)
{
    ScratchDir dir;
    write_file(dir / "app.hex", "image");
    write_file(dir / "app.trace", "trace");
    write_file(dir / "app.disasm", "listing");
    const std::string d = peer_digest("sha256sum", dir, "app.hex");
    const ProcResult r = run_process(kSumtag, {"sha256_tool", "app.hex"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Output Image:  app-" + d + ".hex\nBackup Trace:  app-" + d +
                         ".trace\nBackup Disasm: app-" + d + ".disasm\n");
    EXPECT_EQ(read_file(dir / ("app-" + d + ".trace")), "trace");
    EXPECT_EQ(read_file(dir / ("app-" + d + ".disasm")), "listing");
}

TEST(SumtagCli, ImageCopyFailureDoesNotStopTraceCopyAndExits2)
{
    ScratchDir dir;
    write_file(dir / "fw.bin", "abc");
    write_file(dir / "fw.trace", "trace");
    // This is the MD5 of "abc". It is needed in advance to put a folder where the image copy would
    // go.
    const std::string d = "900150983cd24fb0d6963f7d28e17f72";
    // A folder in the way of the image copy: not writable even for root.
    ASSERT_EQ(::mkdir((dir / ("fw-" + d + ".bin")).c_str(), 0755), 0);

    const ProcResult r = run_process(kSumtag, {"sumtag", "fw.bin"}, dir.path());
    // A failed image copy does not stop the trace from being copied, and the run still ends with
    // status 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot copy file, please check write permission:\nsrc file: fw.bin\ndst file: fw-" + d +
                         ".bin\n");
    EXPECT_EQ(r.out, "Backup Trace:  fw-" + d + ".trace\n");
    EXPECT_EQ(read_file(dir / ("fw-" + d + ".trace")), "trace");
}

TEST(SumtagCli, CompanionCopyFailureExits2AfterTheImageCopy)
{
    ScratchDir dir;
    write_file(dir / "fw.bin", "abc");
    write_file(dir / "fw.disasm", "listing");
    const std::string d = "900150983cd24fb0d6963f7d28e17f72";
    // A folder where the disasm copy should go makes only that copy fail.
    ASSERT_EQ(::mkdir((dir / ("fw-" + d + ".disasm")).c_str(), 0755), 0);

    const ProcResult r = run_process(kSumtag, {"sumtag", "fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The image copy is still announced, so a later companion failure does not withdraw earlier
    // output.
    EXPECT_EQ(r.out, "Output Image:  fw-" + d + ".bin\n");
    EXPECT_EQ(r.err, "Cannot copy file, please check write permission:\nsrc file: fw.disasm\ndst file: fw-" + d +
                         ".disasm\n");
}

TEST(SumtagCli, ExistingOutputIsReplacedWhole)
{
    ScratchDir dir;
    const std::string d = "900150983cd24fb0d6963f7d28e17f72";
    const std::string stale = pattern_bytes(10000, 11);
    write_file(dir / "fw.bin", "abc");
    write_file(dir / ("fw-" + d + ".bin"), stale);
    // A hard link gives the old output a second name, so its content can be checked after the run.
    ASSERT_EQ(::link((dir / ("fw-" + d + ".bin")).c_str(), (dir / "stale.link").c_str()), 0);

    const ProcResult r = run_process(kSumtag, {"sumtag", "fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / ("fw-" + d + ".bin")), "abc");
    // The old file was never rewritten in place: its other name still holds the old bytes.
    EXPECT_TRUE(read_file(dir / "stale.link") == stale);
    // Nothing else, such as a temporary file from the replacement, is left in the folder.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"fw-" + d + ".bin", "fw.bin", "stale.link"}));
}

TEST(SumtagCli, BuiltSha256NameComputesSha256)
{
    ScratchDir dir;
    write_file(dir / "fw.bin", "abc");
    // Here argument 0 is the full path of the SHA-256 build, and the expected name carries the
    // SHA-256 of "abc".
    const ProcResult r = run_process(kSha256tag, {kSha256tag, "fw.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Output Image:  fw-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin\n");
}

TEST(SumtagCli, InstalledProgramAnswersToBothNames)
{
    ScratchDir prefix;
    // Installs only the sumtag component of the build tree into a fresh prefix, so the test runs
    // what the install step places there.
    const ProcResult inst = run_process(
        KIT_CMAKE_COMMAND, {KIT_CMAKE_COMMAND, "--install", KIT_BINARY_DIR, "--prefix", prefix.path(),
                            "--component", "sumtag"},
        prefix.path());
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    ScratchDir dir;
    write_file(dir / "fw.bin", "abc");
    const ProcResult md5 = run_process(prefix / "bin/sumtag", {"sumtag", "fw.bin"}, dir.path());
    EXPECT_EQ(md5.out, "Output Image:  fw-900150983cd24fb0d6963f7d28e17f72.bin\n");
    // Started through the installed link, argument 0 is the link's own name.
    const ProcResult sha = run_process(prefix / "bin/sha256tag", {prefix / "bin/sha256tag", "fw.bin"}, dir.path());
    // The SHA-256 digest shows that the name used to start the program chose the algorithm.
    EXPECT_EQ(sha.status, 0) << sha.err;
    EXPECT_EQ(sha.out, "Output Image:  fw-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin\n");
}

} // namespace
