// The command line, the files it names, and the boot texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/base/build_info.hpp"
#include "runtime/base/text.hpp"
#include "runtime/process/bootargs.hpp"
#include "runtime/process/help_text.hpp"

namespace tamsel {
namespace {

// An option may start with one dash or two, and its value may follow "=" or be the next argument.
// Strings a row leaves empty are checked as well, so a value that lands in the wrong field fails
// the row.
TEST(BootArgs, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, scenario, seed, events;
    // Tells an empty scope from no scope at all: "--events=" and a lone "--events" both leave
    // events empty, but just the first sets this flag.
    bool eventsSet;
  };
  const Case cases[] = {
      {{"--addr", ":9"}, ":9", "", "", "", false},
      {{"-addr", ":9"}, ":9", "", "", "", false},
      {{"--addr=:9"}, ":9", "", "", "", false},
      {{"-addr=:9"}, ":9", "", "", "", false},
      {{"--addr=a", "--addr=b"}, "b", "", "", "", false},          // later wins
      {{"--addr", "--version"}, "--version", "", "", "", false},   // a value may look like an option
      {{"--addr"}, "", "", "", "", false},                         // no value: no match
      {{"--events="}, "", "", "", "", true},                       // empty value still sets it
      {{"--events"}, "", "", "", "", false},
      {{"--scenario", "s", "--seed=x.json", "-events", "off"}, "", "s", "x.json", "off", true},
      {{"--ADDR=:9", "--verbose", "addr"}, "", "", "", "", false},  // case-sensitive, unknown ignored
  };
  for (const auto& c : cases) {
    auto b = parseBootArgs(c.args);
    EXPECT_EQ(b.addr, c.addr) << c.args[0];
    EXPECT_EQ(b.scenario, c.scenario) << c.args[0];
    EXPECT_EQ(b.seed, c.seed) << c.args[0];
    EXPECT_EQ(b.events, c.events) << c.args[0];
    EXPECT_EQ(b.eventsSet, c.eventsSet) << c.args[0];
    // This matters for the row {"--addr", "--version"}: the second argument was used up as the
    // address and must not also count as a flag.
    EXPECT_FALSE(b.version) << c.args[0];
  }
}

TEST(BootArgs, Flags) {
  auto b = parseBootArgs({"-version", "--health=", "--list-scenarios"});
  EXPECT_TRUE(b.version);
  EXPECT_TRUE(b.health);
  // A "--health=" with nothing after the sign still asks for the health check, but leaves the
  // address empty for resolveHealthAddr to fill in.
  EXPECT_EQ(b.healthAddr, "");
  EXPECT_TRUE(b.listScenarios);
  EXPECT_EQ(parseBootArgs({"-health=localhost:9000"}).healthAddr, "localhost:9000");
  // The argument is split at its first "=", so a later one belongs to the value: "--health=a=b"
  // gives "a=b".
  EXPECT_EQ(parseBootArgs({"--health=a=b"}).healthAddr, "a=b");
}

TEST(BootArgs, Help) {
  // Help is matched as a whole argument and case-sensitively. A single letter takes one dash, so
  // "--h" does not match, and neither does a form with a value such as "--help=yes".
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--help"}, true},
      {{"-help"}, true},
      {{"-h"}, true},
      {{"--verbose", "-h", "--addr=:9"}, true},
      {{"--addr", "--help"}, false},  // the value of --addr
      {{"--h"}, false},
      {{"-H"}, false},
      {{"--help=yes"}, false},
      {{"help"}, false},
  };
  for (const auto& [args, help] : cases) EXPECT_EQ(parseBootArgs(args).help, help) << args.back();
}

// What no rule takes is kept, in order, for Run to name.
TEST(BootArgs, KeepsTheIgnoredArguments) {
  // The second member of each pair is the expected leftover list. An unknown option does not claim
  // the argument after it, so "--adr" and ":9" are kept as two entries. A bare "--" has no special
  // meaning and is kept like other unknown words.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--addr=:9", "--events", "off", "--help", "-h", "--version", "--health=x", "--list-scenarios"}, {}},
      {{"--adr", ":9", "--addr", "--verbose"}, {"--adr", ":9"}},  // "--addr --verbose": the value
      {{"--ADDR=:9", "addr", "--"}, {"--ADDR=:9", "addr", "--"}},
      {{"--seed=x", "--addr"}, {"--addr"}},  // no value after it
      {{"--h", "--help=yes"}, {"--h", "--help=yes"}},
  };
  for (const auto& [args, ignored] : cases) EXPECT_EQ(parseBootArgs(args).ignored, ignored) << args.front();
}

TEST(BootSettings, FrontThreads) {
  // An empty value gives 0, the same as "0". Digits are read as decimal, so "007" is 7, while
  // signs, spaces and trailing letters are refused. The marker -1 cannot clash with an accepted
  // result, because those run from 0 to 256.
  const std::pair<std::string, int> cases[] = {
      // value, threads or -1 for refused
      {"", 0},   {"0", 0},    {"1", 1},   {"256", 256}, {"007", 7},  {"257", -1}, {"-1", -1},
      {"abc", -1}, {"8x", -1}, {" 8", -1}, {"+8", -1},    {"99999999999", -1},
  };
  for (const auto& [value, want] : cases) {
    const Result<unsigned> got = ParseFrontThreads(value);
    if (want < 0) {
      // ASSERT leaves the test here if the value was accepted, since the next check reads the
      // error.
      ASSERT_FALSE(got.ok()) << value;
      EXPECT_EQ(got.error().message(),
                "tamsel: TAMSEL_THREADS " + Quote(value) + ": want a whole number from 0 to 256");
    } else {
      ASSERT_TRUE(got.ok()) << value;
      // In this branch want is zero or more, so the cast keeps its value and both sides compare as
      // unsigned.
      EXPECT_EQ(*got, static_cast<unsigned>(want)) << value;
    }
  }
}

TEST(BootSettings, ListenAddressPort) {
  // The port is judged by its value and not by its number of digits: "00080" passes as 80, while
  // "65536" is one past the top of the range. Port 0 is accepted.
  const std::pair<std::string, bool> cases[] = {
      // address, accepted
      {":8080", true},         {":0", true},           {"127.0.0.1:65535", true}, {"[::1]:80", true},
      {"localhost:00080", true}, {"127.0.0.1:65536", false}, {":99999", false},   {":100000", false},
      {"127.0.0.1:http", false}, {"127.0.0.1:", false},  {":-1", false},          {":+80", false},
      {"[::1]:8x", false},
      // No port to split off: the listener names the address itself.
      {"localhost", true},     {"::1:80", true},
  };
  for (const auto& [addr, accepted] : cases) {
    // The first argument names the setting in the error text, which is why the expected message
    // below starts with "tamsel: --addr".
    const Status st = CheckListenAddr("--addr", addr);
    EXPECT_EQ(st.ok(), accepted) << addr;
    if (!accepted) {
      EXPECT_EQ(st.message(), "tamsel: --addr " + Quote(addr) + ": want a port from 0 to 65535");
    }
  }
}

TEST(HelpText, ReadsTheOptionAndVariableTablesOfTheReadme) {
  // The sample holds what the parser must cope with: an escaped pipe inside a cell, code marks,
  // uneven spaces, and a row after the table has ended. That stray "| x | y |" must not count, nor
  // must the header and the dashed line, so two options remain.
  const std::string markdown =
      "# T\n\n## Command line\n\nSome words.\n\n| Option | Meaning |\n|---|---|\n"
      "| `--seed PATH\\|JSON` | a `seed` document |\n|  `-h`  |  help  |\n\nAfter.\n| x | y |\n"
      "## Environment\n| Variable | Meaning |\n|---|---|\n| `A` | b |\n";
  const auto options = MarkdownTable(markdown, "## Command line");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].name, "--seed PATH|JSON");
  EXPECT_EQ(options[0].meaning, "a seed document");
  EXPECT_EQ(options[1].name, "-h");
  EXPECT_EQ(options[1].meaning, "help");
  // Here the table follows its heading with no blank line between, and rows of the earlier section
  // must not leak in.
  ASSERT_EQ(MarkdownTable(markdown, "## Environment").size(), 1u);
  EXPECT_TRUE(MarkdownTable(markdown, "## Nothing").empty());

  // The program's own README, as it carries it.
  const std::string help = HelpText("vek-twin");
  EXPECT_TRUE(help.starts_with("Usage: vek-twin [options]\n\nOptions:\n  --addr ADDR ")) << help;
  for (const char* name : {"--version", "--health[=ADDR]", "--list-scenarios", "--events SCOPE", "--seed PATH|JSON",
                           "--help, -h", "TAMSEL_ADDR", "TAMSEL_ALLOWED_HOSTS", "TAMSEL_NETWORK",
                           "TAMSEL_USAGE_REPORT", "DO_NOT_TRACK"}) {
    // The search text is a newline, two spaces and the name, so a match is an entry at the start
    // of a line and not a mention inside some meaning.
    const size_t at = help.find("\n  " + std::string(name));
    ASSERT_NE(at, std::string::npos) << name;
    // The 3 covers the newline and the two spaces. For "--version", nine characters long, this
    // reads help[at + 12]. A space or newline there shows that the name ends, so a longer name
    // with the same beginning does not pass.
    const char after = help[at + 3 + std::string_view(name).size()];
    EXPECT_TRUE(after == ' ' || after == '\n') << name;
  }
  EXPECT_LT(help.find("--help, -h"), help.find("\nEnvironment:\n"));
  EXPECT_LT(help.find("\nEnvironment:\n"), help.find("TAMSEL_ADDR"));
  // Code marks and escaped pipes belong to the Markdown source and must be gone from the terminal
  // text.
  EXPECT_EQ(help.find('`'), std::string::npos);
  EXPECT_EQ(help.find("\\|"), std::string::npos);
  // Wrapped to 80 columns (in characters: the texts hold dashes and arrows).
  size_t start = 0;
  for (size_t end = help.find('\n'); end != std::string::npos; start = end + 1, end = help.find('\n', start)) {
    const std::string_view line(help.data() + start, end - start);
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are left out of the count. A dash
    // "—" is the three bytes E2 80 94, of which just E2 counts, so it takes one column.
    const auto width = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(width, 80) << line;
  }
}

TEST(BootTexts, HostAndLoopback) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // addr, hostFor, loopbackFor
      {":8080", "localhost:8080", "127.0.0.1:8080"},
      {"0.0.0.0:80", "localhost:80", "127.0.0.1:80"},
      {"[::]:8080", "localhost:8080", "127.0.0.1:8080"},
      {"127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1:9000"},
      {"localhost:9000", "localhost:9000", "localhost:9000"},
      {"nonsense", "nonsense", "nonsense"},
  };
  for (const auto& [addr, host, loop] : cases) {
    EXPECT_EQ(hostFor(addr), host) << addr;
    EXPECT_EQ(loopbackFor(addr), loop) << addr;
  }
}

TEST(BootTexts, HealthAddressPrecedence) {
  EXPECT_EQ(resolveHealthAddr(":8080", parseBootArgs({"--health"})), "127.0.0.1:8080");
  EXPECT_EQ(resolveHealthAddr(":8080", parseBootArgs({"--health", "--addr=:9"})), "127.0.0.1:9");
  EXPECT_EQ(resolveHealthAddr(":8080", parseBootArgs({"--health=localhost:7", "--addr=:9"})), "localhost:7");
}

TEST(BootTexts, Banner) {
  const std::string base = "tamsel: mailer 2.0.1 listening on [::]:8080 (model sha256:x)";
  EXPECT_EQ(bootBanner("mailer", "2.0.1", "[::]:8080", "sha256:x", false, false), base);
  // With both flags set, the notes follow the unchanged base line, the credential note first.
  EXPECT_EQ(bootBanner("mailer", "2.0.1", "[::]:8080", "sha256:x", true, true),
            base +
                " — credential scheme unresolved in the model: compatibility presentation (Authorization: Bearer)"
                " — request-body header rule unresolved in the model: compatibility presentation (Content-Type "
                "sniffing)");
}

TEST(BootTexts, IdentityLines) {
  const std::string lines = identityLines("mailer", "2.0.1", "sha256:x");
  EXPECT_EQ(lines, "mailer 2.0.1\nmodel_hash: sha256:x\ncommit: " + std::string(kBuildCommit) + "\ncontract: 9\n");
  // A full git commit hash has 40 hexadecimal digits, so a shortened one fails here.
  EXPECT_EQ(std::string(kBuildCommit).size(), 40u);
}

// A directory of the test's own, removed with it.
class TempDir {
 public:
  // The process id keeps test programs that run at the same time apart. Objects within one process
  // share the name, so each test holds one at a time.
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("bootfile_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Builds the path without creating anything. An empty name gives the directory itself with a
  // trailing slash, which the directory row below relies on.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Binary mode keeps them unchanged.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

 private:
  std::filesystem::path path_;
};

TEST(BootFile, ReadsWholeFilesAndRefusesBadOnes) {
  TempDir dir;
  const std::string missing = dir.Path("gone.json");
  // Rows are built from top to bottom, so the first one writes ten.json before the next two name
  // it. The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  const struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the bytes, or "error: " and the message
  } cases[] = {
      {dir.Write("ten.json", "0123456789"), 10, "0123456789"},
      {dir.Path("ten.json"), 9, "error: read " + dir.Path("ten.json") + ": larger than 9 bytes"},
      {dir.Path("ten.json"), kMaxBootFileBytes, "0123456789"},
      {dir.Write("empty.json", ""), 10, "error: read " + dir.Path("empty.json") + ": empty file"},
      {"/dev/null", 10, "error: read /dev/null: empty file"},
      {dir.Path(""), 10, "error: read " + dir.Path("") + ": is a directory"},
      {missing, 10, "error: open " + missing + ": No such file or directory"},
      // A device tells no size: it is read one byte past the limit.
      {"/dev/zero", 10, "error: read /dev/zero: larger than 10 bytes"},
      {"/dev/zero", kMaxBootFileBytes, "error: read /dev/zero: larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    Result<std::string> got = ReadBootFile(c.path, c.limit);
    // Both outcomes are folded into one string, so a single check covers the content and the exact
    // message.
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST(BootFile, PipeIsReadUpToTheLimit) {
  TempDir dir;
  const std::string fifo = dir.Path("pipe");
  // Five bytes just meet the limit and six are one past it.
  for (size_t size : {size_t{5}, size_t{6}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until a reader opens it, so the writer needs a thread of
    // its own while ReadBootFile reads on this one.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << std::string(size, 'p'); });
    Result<std::string> got = ReadBootFile(fifo, 5);
    // The join comes before the checks because ASSERT may return early, and destroying a thread
    // that is still joinable ends the program. Removing the FIFO then lets the next round create
    // it again.
    writer.join();
    std::filesystem::remove(fifo);
    if (size == 5) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "ppppp");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "read " + fifo + ": larger than 5 bytes");
    }
  }
}

}  // namespace
}  // namespace tamsel
