/*
 * Tests the launcher log. redactLog masks secret values, user profile names and loopback bridge
 * tokens, and keeps only the last kRedactWindow bytes. appendLog writes timestamped, redacted
 * lines to updates/launcher.log under a root, creating directories, rotating above kLogRotateSize
 * and keeping concurrent lines whole. logTail returns the redacted end of a regular file. The
 * TempDir fixture gives each test a fresh directory, and entries() turns a written log back into
 * its texts.
 */
#include "game-updater/launcher_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnok {
namespace {
namespace fs = std::filesystem;

// Anchored match for the UTC timestamp and single blank that begin each logged line.
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");

std::string readFile(const fs::path& p) {
  // Binary mode keeps line feeds byte for byte, which the size and regex checks depend on.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws make it unlikely that parallel test runs pick the same directory.
    dir_ = fs::temp_directory_path() /
           ("varnok-log-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path logPath() const { return dir_ / "updates" / "launcher.log"; }
  fs::path dir_;
};

// Splits a log into its lines and checks that each starts with a timestamp; returns the texts.
std::vector<std::string> entries(const std::string& log) {
  // Failures are recorded with EXPECT and parsing goes on. An unterminated last line ends the
  // split. Only usable for texts without their own line feeds, because continuation lines carry no
  // timestamp.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const auto nl = log.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "last line not terminated";
    if (nl == std::string::npos) break;
    const std::string line = log.substr(pos, nl - pos);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kLine)) << line.substr(0, 80);
    out.push_back(line.substr(m.length()));
    pos = nl + 1;
  }
  return out;
}

struct RedactCase {
  const char* name;
  std::string in;
  std::string out;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, ReplacesOnlyTheSecretPart) {
  EXPECT_EQ(redactLog(GetParam().in), GetParam().out);
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// The name generator makes each case's name its test suffix, so names use only letters, digits and
// underscores. In these cases a value ends at a blank, tab, line feed, ';' or ','. A quoted value
// is replaced together with its quotes, and an unterminated quote falls back to a bare value. A
// key followed only by blanks before ';' is left alone. A bridge URL is masked only with a port
// and exactly 32 lowercase hex digits, and then the port goes too.
INSTANTIATE_TEST_SUITE_P(
    LauncherLog, Redaction,
    ::testing::Values(
        RedactCase{"password", "login password=hunter2 ok", "login password=[redacted] ok"},
        RedactCase{"mixed_case_blanks", "PassWord = hunter2", "PassWord = [redacted]"},
        RedactCase{"passwd_colon", "passwd:abc;next", "passwd:[redacted];next"},
        RedactCase{"account", "ACCOUNT: bob, x", "ACCOUNT: [redacted], x"},
        RedactCase{"accountname", "AccountName=bob", "AccountName=[redacted]"},
        RedactCase{"authorization_bare_ends_at_blank", "Authorization: Bearer abc",
                   "Authorization: [redacted] abc"},
        RedactCase{"cookie_semicolon", "cookie=a=b;c=d", "cookie=[redacted];c=d"},
        RedactCase{"longer_word_ending_in_token", "x_token=abc,def", "x_token=[redacted],def"},
        RedactCase{"secret_tabs", "SECRET\t=\tvalue\tnext", "SECRET\t=\t[redacted]\tnext"},
        RedactCase{"value_ends_at_newline", "tOkEn=abc\nnext", "tOkEn=[redacted]\nnext"},
        RedactCase{"double_quoted", R"(password="two words" tail)", "password=[redacted] tail"},
        RedactCase{"single_quoted", "Cookie : 'a b; c' tail", "Cookie : [redacted] tail"},
        RedactCase{"unterminated_quote_is_bare", R"(secret="open more)", "secret=[redacted] more"},
        RedactCase{"several", "token=a secret=b", "token=[redacted] secret=[redacted]"},
        RedactCase{"no_value", "password= ;x", "password= ;x"},
        RedactCase{"latin1_bytes",
                   "password=ab\xff"
                   "cd rest",
                   "password=[redacted] rest"},
        RedactCase{"win_users_backslash", R"(open C:\Users\alice\AppData\x failed)",
                   R"(open C:\Users\[user]\AppData\x failed)"},
        RedactCase{"win_lower_drive_slash", "d:/users/Bob/x", "d:/users/[user]/x"},
        RedactCase{"win_mixed_slashes", R"(E:\Users/gina\x)", R"(E:\Users/[user]\x)"},
        RedactCase{"documents_and_settings", R"(C:\Documents and Settings\carol\Desktop)",
                   R"(C:\Documents and Settings\[user]\Desktop)"},
        RedactCase{"documents_and_settings_upper_end", "c:/DOCUMENTS AND SETTINGS/dave",
                   "c:/DOCUMENTS AND SETTINGS/[user]"},
        RedactCase{"home", "read /home/erin/.cache/x: denied",
                   "read /home/[user]/.cache/x: denied"},
        RedactCase{"home_name_ends_at_blank", "/home/a b", "/home/[user] b"},
        RedactCase{"home_utf8_name", "/home/j\xc3\xbcrgen/x", "/home/[user]/x"},
        RedactCase{"mac_users", "/Users/frank/Library", "/Users/[user]/Library"},
        RedactCase{"not_a_profile", R"(/homes/x C:\Program Files\y)",
                   R"(/homes/x C:\Program Files\y)"},
        RedactCase{"bridge", "open http://127.0.0.1:5123/" + kHex32 + "/index.html",
                   "open http://127.0.0.1/[redacted]/index.html"},
        RedactCase{"bridge_upper_hex", "http://127.0.0.1:5123/0123456789ABCDEF0123456789ABCDEF",
                   "http://127.0.0.1:5123/0123456789ABCDEF0123456789ABCDEF"},
        RedactCase{"bridge_31_digits", "http://127.0.0.1:1/" + kHex32.substr(1),
                   "http://127.0.0.1:1/" + kHex32.substr(1)},
        RedactCase{"bridge_no_port", "http://127.0.0.1/" + kHex32, "http://127.0.0.1/" + kHex32},
        RedactCase{"plain", "update_finished version=1.2.3", "update_finished version=1.2.3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherLogWindow, CutsBeforeMatchingAndAfterReplacing) {
  // The key word falls outside the last 262,144 bytes, so its value is no longer recognised.
  const std::string cutKey = "password=" + std::string(kRedactWindow, 'x');
  // cutKey is 9 + kRedactWindow bytes long. Cutting to the last window drops "password=", so the
  // x's are no longer a value and stay.
  EXPECT_EQ(redactLog(cutKey), std::string(kRedactWindow, 'x'));

  // Replacements that grow the text are cut again to the last 262,144 bytes.
  std::string grown;
  while (grown.size() < kRedactWindow - 16) grown += "token=a ";
  // The loop stops 9 to 16 bytes short of the window, because each pass adds 8. The resize pads
  // with blanks, so every "token=a " stays whole.
  grown.resize(kRedactWindow, ' ');
  std::string replaced;
  // Builds the expected text by replacing each 8-byte "token=a " with the 17-byte
  // "token=[redacted] ", 9 bytes more per occurrence. Setting pos = next + 8 skips past the match.
  for (std::size_t pos = 0, next; pos < grown.size(); pos = next + 8) {
    next = grown.find("token=a ", pos);
    if (next == std::string::npos) {
      replaced += grown.substr(pos);
      break;
    }
    replaced += grown.substr(pos, next - pos) + "token=[redacted] ";
  }
  // Confirms the replacements really push the text past the window, so the second cut is
  // exercised.
  ASSERT_GT(replaced.size(), kRedactWindow);
  const std::string out = redactLog(grown);
  EXPECT_EQ(out.size(), kRedactWindow);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two window-sized strings.
  EXPECT_TRUE(out == replaced.substr(replaced.size() - kRedactWindow));
}

using LauncherLogAppend = TempDir;

TEST_F(LauncherLogAppend, WritesTimestampedRedactedLinesCreatingDirectories) {
  const fs::path root = dir_ / "not" / "yet";
  // The root does not exist yet; appendLog must create it and updates/ beneath it.
  appendLog(root, "update_started password=hunter2");
  appendLog(root, "");
  appendLog(root, "first\nsecond");
  const std::string log = readFile(root / "updates" / "launcher.log");
  // A text with its own line feed continues on an untimestamped physical line.
  const std::string ts = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )";
  // regex_match demands the whole file. The empty text yields a timestamp, its blank and a line
  // feed, and "first\nsecond" shares one timestamp.
  EXPECT_TRUE(std::regex_match(log, std::regex(ts + R"(update_started password=\[redacted\]\n)" +
                                               ts + "\n" + ts + "first\nsecond\n")))
      << log;
}

TEST_F(LauncherLogAppend, EmptyTextIsTimestampAndBlank) {
  appendLog(dir_, "");
  const std::string log = readFile(logPath());
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \n)")))
      << log;
}

TEST_F(LauncherLogAppend, LongTextIsLoggedAsRedactionOfItsEnd) {
  // Worked case: the text is 307,200 bytes. "password=early" lies before the last kRedactWindow
  // bytes, so it is cut away rather than redacted.
  std::string text = "password=early ";
  while (text.size() < 300 * 1024 - 100) text += "filler ";
  text.resize(300 * 1024 - 20, '.');
  text += " token=abcdefghi"; // grows by one byte on redaction, pushing the result over the window
  text.resize(300 * 1024, ';');
  appendLog(dir_, text);

  // Within the window, the value "abcdefghi" ends at the ';' padding. Its 15-byte key and value
  // become 16 bytes, so the first byte is dropped to get back to window size.
  std::string expected = text.substr(text.size() - kRedactWindow);
  expected.replace(expected.find("token=abcdefghi"), 15, "token=[redacted]");
  expected.erase(0, expected.size() - kRedactWindow);
  const auto lines = entries(readFile(logPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kRedactWindow);
  EXPECT_TRUE(lines[0] == expected);
}

TEST_F(LauncherLogAppend, UnusableRootLosesTheLineQuietly) {
  // The root is a regular file, so no updates directory can be made beneath it. appendLog must
  // return without throwing and create nothing.
  writeFile(dir_ / "file", "x");
  appendLog(dir_ / "file", "lost");
  EXPECT_FALSE(fs::exists(dir_ / "file" / "updates"));
}

struct RotationCase {
  std::uintmax_t size;
  bool rotates;
};

class LauncherLogRotation : public TempDir, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LauncherLogRotation, RotatesOnlyAboveThreshold) {
  const auto [size, rotates] = GetParam();
  fs::create_directories(logPath().parent_path());
  const std::string before(size, 'x');
  writeFile(logPath(), before);
  const fs::path previous = dir_ / "updates" / "launcher.log.1";
  writeFile(previous, "older generation\n");

  appendLog(dir_, "next");
  const std::string log = readFile(logPath());
  // At exactly kLogRotateSize nothing rotates. One byte more moves the old log over launcher.log.1
  // and starts a fresh log holding only "next".
  if (rotates) {
    EXPECT_TRUE(readFile(previous) == before);
    EXPECT_EQ(entries(log), std::vector<std::string>{"next"});
  } else {
    EXPECT_EQ(readFile(previous), "older generation\n");
    ASSERT_GT(log.size(), size);
    EXPECT_TRUE(log.compare(0, size, before) == 0);
    // The appended part must begin with a timestamp directly after the old content, with no
    // separator added.
    EXPECT_TRUE(std::regex_search(log.substr(size), kLine));
    EXPECT_EQ(log.substr(log.size() - 6), " next\n");
  }
}

INSTANTIATE_TEST_SUITE_P(LauncherLog, LauncherLogRotation,
                         ::testing::Values(RotationCase{kLogRotateSize, false},
                                           RotationCase{kLogRotateSize + 1, true}));

TEST_F(LauncherLogAppend, ConcurrentAppendsNeverInterleave) {
  // 8 threads each write 40 lines. Each line is a letter, an index, a blank and 3000 copies of the
  // letter.
  constexpr int kThreads = 8, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        appendLog(dir_, std::string(1, static_cast<char>('a' + t)) + std::to_string(i) + " " +
                            std::string(3000, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();

  std::map<char, int> count;
  // Any interleaving would break the 3000-byte run after the first blank. The counts show every
  // thread's 40 lines arrived, with none lost.
  for (const auto& e : entries(readFile(logPath()))) {
    ASSERT_FALSE(e.empty());
    const char c = e[0];
    ASSERT_EQ(e.substr(e.find(' ') + 1), std::string(3000, c));
    ++count[c];
  }
  ASSERT_EQ(count.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [c, n] : count) EXPECT_EQ(n, kLines) << c;
}

using LauncherLogTail = TempDir;

TEST_F(LauncherLogTail, SmallFileIsReturnedWholeAndRedacted) {
  std::string content = "client started\nlogin token=abc123 user=/home/zed/game\n";
  // Padding to 100 bytes keeps the file well under kLogTailSize, so it comes back whole. Only the
  // token value and the profile name are replaced.
  content.resize(100, '.');
  writeFile(dir_ / "client.log", content);
  std::string expected = content;
  expected.replace(expected.find("abc123"), 6, "[redacted]");
  expected.replace(expected.find("zed"), 3, "[user]");
  EXPECT_EQ(logTail(dir_ / "client.log"), expected);
}

TEST_F(LauncherLogTail, LargeFileYieldsItsLastBytes) {
  std::string content;
  // Numbered lines up to 1 MiB, trimmed to exactly 1 MiB. The text has no secrets or profile
  // paths, so the tail must equal the last kLogTailSize bytes unchanged.
  for (int i = 0; content.size() < 1024 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  content.resize(1024 * 1024);
  writeFile(dir_ / "big.log", content);
  const std::string tail = logTail(dir_ / "big.log");
  ASSERT_EQ(tail.size(), kLogTailSize);
  EXPECT_TRUE(tail == content.substr(content.size() - kLogTailSize));
}

TEST_F(LauncherLogTail, SpecialOrMissingPathsYieldNothing) {
  writeFile(dir_ / "real.log", "secret content");
  fs::create_directory(dir_ / "dir");
  EXPECT_EQ(logTail(dir_ / "dir"), "");
  EXPECT_EQ(logTail(dir_ / "missing.log"), "");
  std::error_code ec;
  fs::create_symlink(dir_ / "real.log", dir_ / "link.log", ec);
  // The link check is skipped where links cannot be created. The directory and missing-path checks
  // have already run by then.
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  EXPECT_EQ(logTail(dir_ / "link.log"), "");
}

} // namespace
} // namespace varnok
