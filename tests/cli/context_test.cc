// Security-context options on a machine whose kernel has the facility off:
// warnings only, and files installed as without the options.
#include "cli_test.h"
#include "selinux.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string preserve_warning =
    "qinstall: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n";
const std::string context_warning =
    "qinstall: warning: ignoring --context; it requires an SELinux-enabled kernel\n";

class ContextDisabled : public CliTest {
protected:
  void SetUp() override
  {
    CliTest::SetUp();
    if (selinux_is_enabled())
      GTEST_SKIP() << "SELinux is enabled on this machine";
  }
};

TEST_F(ContextDisabled, OptionsOnlyWarnAndFilesAreInstalled)
{
  write_file(path("src"), "data", 0600);
  struct Case {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"--preserve-context"}, preserve_warning},
      {{"-Z"}, ""},
      {{"--context"}, ""},
      {{"--context=system_u:object_r:bin_t:s0"}, context_warning},
      {{"--context=a", "--context=b"}, context_warning + context_warning},
      // Neither combination is the "cannot set target context and preserve
      // it" error: with the facility off the options set nothing.
      {{"--preserve-context", "-Z"}, preserve_warning},
      {{"--preserve-context", "--context=u:r:t:s0"}, preserve_warning + context_warning},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string dst = "dst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-m", "0640", "src", dst});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, c.err) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(read_file(path(dst)), "data") << args[0];
    EXPECT_EQ(mode_of(path(dst)), 0640u) << args[0];
  }
}

TEST_F(ContextDisabled, DirectoriesWithContextOptions)
{
  RunResult r = run_here({"-d", "-Z", "--preserve-context", "-m", "0750", "a/b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, preserve_warning);
  EXPECT_EQ(mode_of(path("a/b")), 0750u);
}

TEST_F(ContextDisabled, CompareModeIgnoresContexts)
{
  // With the facility off, --preserve-context must not make compare mode
  // fetch contexts (a failed fetch would force a fresh copy every time).
  write_file(path("src"), "data", 0644);
  RunResult first = run_here({"-C", "--preserve-context", "-m", "0644", "src", "dst"});
  ASSERT_EQ(first.status, 0) << first.err;
  // A second name keeps the first copy's inode from being reused by a
  // replacement.
  ASSERT_EQ(link(path("dst").c_str(), path("keep").c_str()), 0);

  RunResult second = run_here({"-C", "--preserve-context", "-m", "0644", "src", "dst"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, preserve_warning);
  EXPECT_EQ(lstat_of(path("dst")).st_ino, lstat_of(path("keep")).st_ino)
      << "an identical destination was replaced";
}

} // namespace
} // namespace qs::test
