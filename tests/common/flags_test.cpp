/*
 * Tests `FlagSet`, which registers text, bool and uint32 flags bound to variables. `parse` fills
 * those variables from the arguments, returns an Outcome of Ok, Help or Error, writes help or
 * complaints into a diagnostic string, and leaves the unparsed arguments in `rest()`.
 */
#include <gtest/gtest.h>

#include "common/flags.hpp"

namespace varnok {
namespace {

struct Parsed {
  // The default "def" appears in the help text, and the other defaults show which flags a parse
  // left unset.
  std::string install = "def";
  bool check = false, migrate = false;
  std::uint32_t pid = 0;
  FlagSet::Outcome outcome{};
  std::vector<std::string> rest;
  std::string diag;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet f("prog");
  f.text("install", &p.install, "installation directory");
  f.flag("check-only", &p.check, "update without opening game");
  f.flag("migrate", &p.migrate, "migrate");
  f.uint32("wait-pid", &p.pid, "pid");
  p.outcome = f.parse(args, p.diag);
  p.rest = f.rest();
  return p;
}

// One dash or two both work. A text flag takes its value after '=' or from the next argument, and
// an empty value after '=' is allowed. Booleans accept forms such as =false and =T.
TEST(Flags, ValueForms) {
  EXPECT_EQ(parse({"-install", "x"}).install, "x");
  EXPECT_EQ(parse({"--install=y"}).install, "y");
  EXPECT_EQ(parse({"-install="}).install, "");
  EXPECT_TRUE(parse({"--check-only"}).check);
  EXPECT_FALSE(parse({"-check-only=false"}).check);
  EXPECT_TRUE(parse({"-check-only=T"}).check);
}

TEST(Flags, ParsingStopsAtFirstNonOption) {
  auto p = parse({"-check-only", "word", "-migrate"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(p.check);
  EXPECT_FALSE(p.migrate);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"word", "-migrate"}));
  // A flag takes no value from the next argument: "true" here is a positional word.
  EXPECT_EQ(parse({"-migrate", "true", "-check-only"}).check, false);
  // "--" ends the flags, and a bare "-" is a positional word, so neither lets -migrate be read.
  EXPECT_FALSE(parse({"--", "-migrate"}).migrate);
  EXPECT_FALSE(parse({"-", "-migrate"}).migrate);
}

TEST(Flags, UnsignedBases) {
  struct Case {
    std::string in;
    bool ok;
    std::uint32_t v;
  };
  // Prefixes 0x, 0o and 0b and a leading 0 choose the base, so "09" fails as octal. Signs are
  // rejected, and 4294967296 overflows 32 bits.
  const Case cases[] = {{"42", true, 42},
                        {"0x1f", true, 31},
                        {"0o17", true, 15},
                        {"017", true, 15},
                        {"0b101", true, 5},
                        {"0", true, 0},
                        {"4294967295", true, 4294967295u},
                        {"4294967296", false, 0},
                        {"-1", false, 0},
                        {"+1", false, 0},
                        {"12a", false, 0},
                        {"", false, 0},
                        {"09", false, 0}};
  for (const auto& c : cases) {
    auto p = parse({"-wait-pid", c.in});
    EXPECT_EQ(p.outcome == FlagSet::Outcome::Ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(p.pid, c.v) << c.in;
    }
  }
}

TEST(Flags, HelpAndComplaints) {
  auto h = parse({"-h"});
  EXPECT_EQ(h.outcome, FlagSet::Outcome::Help);
  // The help lists each flag with its value type and its default in quotes.
  EXPECT_NE(h.diag.find("-install string"), std::string::npos);
  EXPECT_NE(h.diag.find("installation directory (default \"def\")"), std::string::npos);
  EXPECT_EQ(parse({"--help"}).outcome, FlagSet::Outcome::Help);

  auto u = parse({"-nope"});
  EXPECT_EQ(u.outcome, FlagSet::Outcome::Error);
  // An unknown flag names itself, then prints the usage.
  EXPECT_TRUE(u.diag.starts_with("flag provided but not defined: -nope\nUsage of prog:"));
  EXPECT_EQ(parse({"-install"}).outcome, FlagSet::Outcome::Error); // needs an argument
  EXPECT_EQ(parse({"-check-only=maybe"}).outcome, FlagSet::Outcome::Error);
  // Three leading dashes are an error, not a flag name.
  EXPECT_EQ(parse({"---x"}).outcome, FlagSet::Outcome::Error);
}

} // namespace
} // namespace varnok
