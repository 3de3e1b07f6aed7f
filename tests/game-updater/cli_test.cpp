// The command line, run on the built program.
#include <gtest/gtest.h>

#include "game-updater/cli.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Runs the built game-updater binary; the result holds the exit status and the captured stdout and
// stderr as out and err.
test::RunResult updater(std::vector<std::string> args) {
  return test::run(test::program("game-updater"), args);
}

// Help goes to stderr with exit status 0. An unknown option, or a non-numeric -wait-pid, exits
// with 2, and stderr then names the bad option and mentions the installation directory.
TEST(CommandLine, HelpAndBadOptions) {
  auto help = updater({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-check-only"), std::string::npos);
  EXPECT_NE(help.err.find("client process to wait for before updating"), std::string::npos);
  EXPECT_EQ(updater({"--help"}).status, 0);

  auto unknown = updater({"-bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("-bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("installation directory"), std::string::npos);
  EXPECT_EQ(updater({"-wait-pid", "x"}).status, 2);
}

// The channel file's trimmed content must be exactly stable or stable-full; a different case or
// suffix is refused. Every case still exits with 1, because a check-only update of this empty
// directory fails for another reason. An accepted content therefore shows only as the absence of
// the channel message.
TEST(CommandLine, ChannelFile) {
  struct Case {
    const char* content; // nullptr: no channel file
    bool accepted;
  };
  const Case cases[] = {{nullptr, false},          {"", false},          {"Stable", false},
                        {"stable-fast", false},    {"stable\r\n", true}, {"  stable-full  ", true},
                        {"\xC2\xA0stable\t", true}};
  for (const auto& c : cases) {
    test::TempDir root;
    if (c.content) root.write("channel.txt", c.content);
    auto r = updater({"-install", root.path().string(), "-check-only"});
    EXPECT_EQ(r.status, 1) << (c.content ? c.content : "(none)");
    ASSERT_NE(r.err.find("Unable to update Varnokia: "), std::string::npos) << r.err;
    if (!c.content) {
      EXPECT_NE(r.err.find((root / "channel.txt").string() + ": No such file or directory"),
                std::string::npos)
          << r.err;
    } else if (!c.accepted) {
      EXPECT_NE(r.err.find("Unable to update Varnokia: invalid update channel\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err.find("invalid update channel"), std::string::npos) << r.err;
    }
  }
}

// A missing channel file stops diagnostics and migration as well as the check-only mode, each with
// the system's error text.
TEST(CommandLine, MissingChannelStopsEveryMode) {
  test::TempDir root;
  for (auto extra : {"-diagnostics", "-migrate", "-check-only"}) {
    auto r = updater({"-install", root.path().string(), extra});
    EXPECT_EQ(r.status, 1) << extra;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << extra;
  }
}

// Each case combines options that must end with exit status 1. expect, absent and out are checked
// only when they are non-empty.
TEST(CommandLine, ModeChoiceMessages) {
  test::TempDir root;
  root.write("channel.txt", "stable\n");
  std::string dir = root.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string expect;   // a line that stderr must hold
    std::string absent;   // a text that must not appear
    std::string out = {}; // a text that stdout must hold
  };
  const Case cases[] = {
      {{"-profile", "p"}, std::string(kFailurePrefix) + " profile requires diagnostics mode\n", ""},
      {{"-from-game"}, std::string(kFailurePrefix) + " invalid client process\n", "not built"},
      {{"-from-game", "-wait-pid", "0"},
       std::string(kFailurePrefix) + " invalid client process\n",
       ""},
      {{"-wait-pid", "5"}, std::string(kFailurePrefix) + " wait-pid requires from-game\n", ""},
      // The diagnostics mode ignores the process number.
      {{"-diagnostics", "-wait-pid", "5"}, "", "wait-pid requires from-game"},
      // Parsing stops at the word: this is a check-only update, not a migration.
      {{"-check-only", "word", "-migrate"},
       std::string(kFailurePrefix) + " ",
       "migration",
       "Checking Varnokia updates...\n"},
      // Migration first proves the program is the signed bootstrap of the installed release.
      {{"-migrate", "-check-only"}, "release.json", "Checking"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-install", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = updater(args);
    // The first option labels the case in failure output.
    EXPECT_EQ(r.status, 1) << c.args[0];
    if (!c.expect.empty()) {
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
  }
}

// The install path is resolved against the working directory. channel.txt holds nope, so reaching
// the invalid-channel message proves that sub/../sub found the file.
TEST(CommandLine, RelativeInstallIsMadeAbsolute) {
  test::TempDir root;
  root.write("sub/channel.txt", "nope");
  test::RunOptions opt;
  opt.workingDir = root.path();
  auto r = test::run(test::program("game-updater"), {"-install", "sub/../sub", "-check-only"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid update channel"), std::string::npos) << r.err;
}

// Leading and trailing white space, multi-byte sequences included, is removed while inner spaces
// stay. A string made only of such sequences trims to empty.
TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\nstable\r\n"), "stable");
  EXPECT_EQ(trimSpace("\xE2\x80\x83stable-full\xE3\x80\x80"), "stable-full");
  EXPECT_EQ(trimSpace("\xC2\x85\xC2\xA0"), "");
  EXPECT_EQ(trimSpace("sta ble"), "sta ble");
  EXPECT_EQ(trimSpace("stable\xE2\x80\x8B"), "stable\xE2\x80\x8B"); // zero width is not space
}

} // namespace
} // namespace varnok
