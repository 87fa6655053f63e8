// The command-line parser and the option table of hdrforge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "dispatch.h"
#include "hf_test_util.h"

using hdrforge::cmdline_error;
using hdrforge::parser;

namespace {

// Built once at static initialization from the shared test helper, so every test compares against
// the same expected text.
const std::string kUsage = hftest::expected_usage("hdrforge");

// Prepends the program name as argv[0] and defines the hdrforge options on p before parsing. Each
// call therefore needs a fresh parser: defining an option a second time throws, as the misuse test
// shows. The argv pointers point into args and stay valid only during this call. err receives the
// first recorded message.
void parse_into(parser& p, bool& ok, std::string& err, std::vector<std::string> args) {
  args.insert(args.begin(), "hdrforge");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  hdrforge::hdrforge_define_options(p);
  // argc includes the inserted program name, so an empty argument list gives argc 1.
  ok = p.parse(static_cast<int>(argv.size()), argv.data());
  err = p.error();
}

}  // namespace

// With no arguments the parse succeeds, so usage() reflects only the defined options.
TEST(HdrforgeCmdline, UsageTextIsByteExact) {
  parser p;
  bool ok;
  std::string err;
  parse_into(p, ok, err, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.usage(), kUsage);
}

TEST(HdrforgeCmdline, DefaultsWithoutArguments) {
  parser p;
  bool ok;
  std::string err;
  parse_into(p, ok, err, {});
  ASSERT_TRUE(ok);
  // These are the defaults from hdrforge_define_options: securitylevel starts at -1, mpheader at
  // 0, and help is reported as not present.
  EXPECT_EQ(p.get<std::string>("aeskey"), "AESKeySetting.json");
  EXPECT_EQ(p.get<std::string>("rsakey"), "");
  EXPECT_EQ(p.get<std::string>("checktype"), "crc");
  EXPECT_EQ(p.get<std::string>("binpath"), "");
  EXPECT_EQ(p.get<std::string>("bintype"), "app_code");
  EXPECT_EQ(p.get<std::string>("outkeypath"), "Out.json");
  EXPECT_EQ(p.get<int>("mpheader"), 0);
  EXPECT_EQ(p.get<std::string>("mpinipath"), "");
  EXPECT_FALSE(p.get<bool>("encryptmask"));
  EXPECT_EQ(p.get<int>("securitylevel"), -1);
  EXPECT_FALSE(p.exist("help"));
}

struct parse_case {
  std::vector<std::string> args;
  const char* error;  // first recorded message, nullptr for success
};

// Cases with combined short letters and lengths: in "-ep f" the letter e takes a value but is not
// the last letter, so it lacks one. In "-?p f" the flag ? comes first and p takes the next
// argument. --help takes no value. "-" and loose words are non-options. Each argument may hold at
// most 255 bytes, and arguments are numbered from 1 after the program name.
class HdrforgeParseErrors : public ::testing::TestWithParam<parse_case> {};

// Only the first recorded message is compared, even when parse records several.
TEST_P(HdrforgeParseErrors, FirstMessage) {
  parser p;
  bool ok;
  std::string err;
  parse_into(p, ok, err, GetParam().args);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(ok) << err;
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, GetParam().error);
  }
}

// A value missing after -p is reported under the long name. bintype and checktype values must
// match exactly, including case. encryptmask rejects "true" and 2. Integer values reject trailing
// characters, an empty value and a trailing space, but accept a leading space. They must also fit
// in int: 2147483648 fails and -2147483648 passes. An unknown long option is named without its
// value, and a bare "--" counts as an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeParseErrors,
    ::testing::Values(
        parse_case{{"--binpath"}, "option needs value: --binpath"},
        parse_case{{"-p"}, "option needs value: --binpath"},
        parse_case{{"-t", "App_code"}, "option value is invalid: --bintype=App_code"},
        parse_case{{"--bintype=app_data7"}, "option value is invalid: --bintype=app_data7"},
        parse_case{{"--bintype=socv_cfg"}, nullptr},
        parse_case{{"--checktype", "nocheck"}, "option value is invalid: --checktype=nocheck"},
        parse_case{{"--checktype", "SHA256"}, "option value is invalid: --checktype=SHA256"},
        parse_case{{"--encryptmask=true"}, "option value is invalid: --encryptmask=true"},
        parse_case{{"-e", "2"}, "option value is invalid: --encryptmask=2"},
        parse_case{{"--mpheader=1x"}, "option value is invalid: --mpheader=1x"},
        parse_case{{"--mpheader="}, "option value is invalid: --mpheader="},
        parse_case{{"--mpheader= 7"}, nullptr},
        parse_case{{"--mpheader", "7 "}, "option value is invalid: --mpheader=7 "},
        parse_case{{"--securitylevel=2147483648"}, "option value is invalid: --securitylevel=2147483648"},
        parse_case{{"--securitylevel=-2147483648"}, nullptr},
        parse_case{{"--nosuch"}, "undefined option: --nosuch"},
        parse_case{{"--nosuch=1"}, "undefined option: --nosuch"},
        parse_case{{"--"}, "undefined option: --"},
        parse_case{{"-x"}, "undefined short option: -x"},
        parse_case{{"-ep", "f"}, "option needs value: --encryptmask"},
        parse_case{{"-?p", "f"}, nullptr},
        parse_case{{"--help=1"}, "option value is invalid: --help=1"},
        parse_case{{"-", "loose", "words"}, nullptr},
        parse_case{{"-p", std::string(255, 'a')}, nullptr},
        parse_case{{"-p", std::string(256, 'a')}, "argument 2 is longer than 255 bytes"},
        parse_case{{std::string(300, 'x'), "-x"}, "argument 1 is longer than 255 bytes"}));

// All three spellings must store the same string.
TEST(HdrforgeCmdline, LongShortAndEqualsFormsGiveTheSameValue) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--binpath", "img.bin"}, {"-p", "img.bin"}, {"--binpath=img.bin"}}) {
    parser p;
    bool ok;
    std::string err;
    parse_into(p, ok, err, args);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(p.get<std::string>("binpath"), "img.bin");
  }
}

TEST(HdrforgeCmdline, ValuesAfterEqualsKeepFurtherEqualsSigns) {
  parser p;
  bool ok;
  std::string err;
  // After -m, "-3" is taken as the value and not as an option. "+4" parses as 4. encryptmask
  // accepts 1 given as a separate argument.
  parse_into(p, ok, err, {"--rsakey=a=b", "-m", "-3", "-s", "+4", "--encryptmask", "1"});
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(p.get<std::string>("rsakey"), "a=b");
  EXPECT_EQ(p.get<int>("mpheader"), -3);
  EXPECT_EQ(p.get<int>("securitylevel"), 4);
  EXPECT_TRUE(p.get<bool>("encryptmask"));
}

TEST(HdrforgeCmdline, LaterSettingReplacesEarlierAndNonOptionsAreCollected) {
  parser p;
  bool ok;
  std::string err;
  // "one" and "two" are non-options, which rest() keeps in order. The second bintype overwrites
  // the first.
  parse_into(p, ok, err, {"-t", "oem_cfg", "one", "--bintype", "app_data3", "two"});
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(p.get<std::string>("bintype"), "app_data3");
  EXPECT_EQ(p.rest(), (std::vector<std::string>{"one", "two"}));
}

TEST(HdrforgeCmdline, HelpIsSeenEvenWhenOtherArgumentsAreWrong) {
  parser p;
  bool ok;
  std::string err;
  // Parsing does not stop at the first error: both the unknown option and the bad bintype are
  // recorded, and the -? given last is still seen.
  parse_into(p, ok, err, {"--nosuch", "-t", "bad", "-?"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "undefined option: --nosuch");
  EXPECT_EQ(p.errors().size(), 2u);
  EXPECT_TRUE(p.exist("help"));
}

TEST(HdrforgeCmdline, QueryMisuseThrowsTheParserError) {
  parser p;
  bool ok;
  std::string err;
  parse_into(p, ok, err, {});
  // Returns the cmdline_error text, or a marker when fn does not throw, so a missing throw shows
  // up as a failed comparison.
  auto message = [](auto&& fn) {
    try {
      fn();
    } catch (const cmdline_error& e) {
      return std::string(e.what());
    }
    return std::string("<no exception>");
  };
  // Each of these throws: get with the wrong type, get or exist with an unknown name, and a second
  // add of a name that is already defined.
  EXPECT_EQ(message([&] { (void)p.get<int>("binpath"); }), "type mismatch flag 'binpath'");
  EXPECT_EQ(message([&] { (void)p.get<std::string>("nope"); }), "there is no flag: --nope");
  EXPECT_EQ(message([&] { (void)p.exist("nope"); }), "there is no flag: --nope");
  EXPECT_EQ(message([&] { p.add<int>("mpheader", 'z', "again", false, 1); }), "multiple definition: mpheader");
}

TEST(HdrforgeCmdline, GenericParserRules) {
  {  // a letter given to two options ends parsing at once
    parser p;
    // Both options share 'a'. The parse stops with the ambiguity error alone, so the invalid
    // --alpha value is never reported.
    p.add<int>("alpha", 'a', "first", false, 0);
    p.add<int>("apple", 'a', "second", false, 0);
    const char* argv[] = {"prog", "--alpha", "notanumber"};
    EXPECT_FALSE(p.parse(3, argv));
    EXPECT_EQ(p.errors(), std::vector<std::string>{"short option 'a' is ambiguous"});
  }
  {  // no program name at all
    parser p;
    // argc 0 with a null argv fails with its own message.
    EXPECT_FALSE(p.parse(0, nullptr));
    EXPECT_EQ(p.error(), "argument number must be longer than 0");
  }
  {  // a mandatory option shows in the first usage line and is required
    parser p;
    p.add<std::string>("input", 'i', "input file", true, "");
    // verbose has letter 0, so its usage line shows no short form. help, with -?, appears without
    // being added.
    p.add("verbose", 0, "talk more");
    const char* argv[] = {"prog", "--verbose"};
    EXPECT_FALSE(p.parse(2, argv));
    EXPECT_EQ(p.error(), "need option: --input");
    // The mandatory option appears in the first usage line with its type, and its option line
    // shows the default in brackets, here empty.
    EXPECT_EQ(p.usage(),
              "usage: prog --input=string [options] ... \n"
              "options:\n"
              "  -i, --input      input file (string [=])\n"
              "      --verbose    talk more\n"
              "  -?, --help       print this message\n");
  }
}
