// The locale and the message catalogue are set up when something is shown,
// and only then: a silent run reads no locale file, and what a run shows is
// in the locale's language and quotation marks wherever in the run it comes.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

class Locale : public CliTest {
protected:
  void SetUp() override
  {
    CliTest::SetUp();
    // The C library's German texts (error numbers, its option messages).
    if (access("/usr/share/locale/de/LC_MESSAGES/libc.mo", R_OK) != 0)
      GTEST_SKIP() << "the C library's German catalogue is not installed";
    make_dir(path("loc"));
    std::string cmd =
        "localedef -i de_DE -f UTF-8 '" + path("loc/de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0 || !exists(path("loc/de_DE.UTF-8/LC_CTYPE")))
      GTEST_SKIP() << "localedef could not make a de_DE.UTF-8 locale";
    german_.env = {{"LOCPATH", path("loc")},
                   {"LC_ALL", "de_DE.UTF-8"},
                   {"LANGUAGE", std::nullopt},
                   {"LANG", std::nullopt}};
    write_file(path("src"), "data");
    make_dir(path("d"));
  }

  RunOptions german_;
};

const std::string no_such = "Datei oder Verzeichnis nicht gefunden";

// Silent runs, replacing and not, one file and into a directory, open no
// locale file, no catalogue and no character-set module.
TEST_F(Locale, SilentRunReadsNoLocale)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  const std::vector<std::vector<std::string>> runs = {
      {"-m", "755", "src", "dst"}, {"-m", "755", "src", "dst"}, {"-t", "d", "src"}};
  for (const auto &args : runs) {
    std::string log = path("trace");
    RunOptions o = german_;
    o.wrapper = {"strace", "-f", "-qq", "-e", "trace=%file", "-o", log};
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    RunResult r = run_here(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string trace = read_file(log);
    EXPECT_NE(trace.find("\"src\""), std::string::npos) << trace; // the trace works
    for (std::string word :
         {path("loc"), std::string("locale-archive"), std::string("locale.alias"),
          std::string("LC_CTYPE"), std::string("LC_MESSAGES"), std::string(".mo\""),
          std::string("gconv")})
      EXPECT_EQ(trace.find(word), std::string::npos) << word << " in\n" << trace;
    unlink(log.c_str());
  }
  EXPECT_EQ(read_file(path("dst")), "data");
  EXPECT_EQ(mode_of(path("dst")), 0755);
  EXPECT_EQ(read_file(path("d/src")), "data");
}

// A message is in the locale's language with its quotation marks, whether
// it is the first thing the run does or comes after files installed in
// silence, and so are the C library's option messages.
TEST_F(Locale, MessagesSpeakTheLocaleWhereverTheyCome)
{
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-t", "d", "missing", "src"}, "qinstall: cannot stat ‘missing’: " + no_such + "\n"},
      {{"-t", "d", "src", "missing"}, "qinstall: cannot stat ‘missing’: " + no_such + "\n"},
      {{"--bogus", "src", "dst"},
       "qinstall: Unbekannte Option »--bogus«\n"
       "Try 'qinstall --help' for more information.\n"},
      {{"-m", "755", "src", "dst", "--mode"},
       "qinstall: Die Option »--mode« erfordert ein Argument\n"
       "Try 'qinstall --help' for more information.\n"},
      {{"-o", "\xa0\x35", "src", "dst"}, "qinstall: invalid user ‘\\2405’\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    RunResult r = run_here(c.args, german_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_file(path("d/src")), "data");
  EXPECT_FALSE(exists(path("dst")));
}

} // namespace
} // namespace qs::test
