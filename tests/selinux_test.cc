/*
 * Runs the labelling functions of selinux.h against an in-memory policy instead of the system's.
 * The fixture owns a FakePolicy, publishes it through the global pointer fake and installs a table
 * of small functions that answer from it and record what they were asked. A test fills in rules,
 * file contexts and errnos, calls the function it examines, then compares the result, the captured
 * standard error and the records. The table and the pointer must be in place before such a call,
 * and the table has to be taken out before the pointer is cleared. Tear-down also checks that the
 * contexts handed out were released.
 */
#include "selinux.h"

#include "config.h"
#include "progname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qs {
namespace {

using test::write_file;

// An in-memory policy behind the facility table: default contexts by name
// prefix (the longest prefix wins; "<<none>>" is a rule like any other),
// per-file contexts, the process's creation context, and one injectable
// errno per call. Counts the contexts it hands out so that leaks show.
struct FakePolicy {
  // Raw answer of the enabled query; -1 stands for a query that failed.
  int enabled = 1;
  // Pairs of name prefix and context. The prefix is compared as plain text, not by path component,
  // so "/t/d" also covers "/t/d2".
  std::vector<std::pair<std::string, std::string>> rules;
  // Keyed by the exact name passed to the call, so a test must look a file up under the same
  // spelling, relative, as given or resolved, that the code used.
  std::map<std::string, std::string> files;
  std::optional<std::string> fscreate; // nullopt: the default behaviour

  int getfilecon_errno = 0;
  int lgetfilecon_errno = 0;
  int matchpathcon_errno = 0;
  bool matchpathcon_fails_with_con = false; // a failed look-up that still hands out a text
  int lsetfilecon_errno = 0;
  // Kept apart from reset_errno so that a test can refuse a context and still let the following
  // return to the default succeed.
  int setfscreatecon_errno = 0; // for a context
  int reset_errno = 0;          // for the null context

  std::vector<std::string> prefixes;                   // matchpathcon_init_prefix calls
  std::vector<std::pair<std::string, mode_t>> lookups; // matchpathcon calls
  std::vector<std::string> relabelled;                 // lsetfilecon calls
  int setfscreatecon_calls = 0;
  // Goes up in hand_out and down in the release entry of the table; anything but 0 at the end of a
  // test is a leak or a double release.
  int outstanding = 0; // contexts handed out, not yet released
};

// The table's entries are plain function pointers and cannot capture the fixture, so they reach
// the current policy through this pointer. It is valid only between SetUp and TearDown.
FakePolicy *fake;

// The copy comes from strdup because the table's release entry gives it to free. Handing out a
// context any other way would upset both the heap and the count.
char *hand_out(const std::string &con)
{
  fake->outstanding++;
  return strdup(con.c_str());
}

int fake_fail(int err)
{
  errno = err;
  return -1;
}

// Shared by the link-following and the non-following query, which differ here only in the injected
// errno. An injected error wins over a stored context, and a file without one fails with ENODATA,
// as an unlabelled file does.
int fake_get(const char *file, char **con, int err)
{
  if (err != 0)
    return fake_fail(err);
  auto it = fake->files.find(file);
  if (it == fake->files.end())
    return fake_fail(ENODATA);
  *con = hand_out(it->second);
  // The length includes the terminating null byte: "u:r:t:s0" has 8 characters and gives 9.
  return static_cast<int>(it->second.size() + 1);
}

// The entries are matched to the table's members by position. The two context queries have the
// same signature, so swapping them would still compile but would make the tests inject errors into
// the wrong call.
const selinux_facility fake_facility = {
    [] { return fake->enabled; },
    [](const char *con) {
      // Counted before the injected failure, so refused attempts show up in the count too.
      fake->setfscreatecon_calls++;
      int err = con != nullptr ? fake->setfscreatecon_errno : fake->reset_errno;
      if (err != 0)
        return fake_fail(err);
      // The null context means a return to the default behaviour, which is stored as nullopt
      // rather than as an empty text.
      fake->fscreate = con != nullptr ? std::optional<std::string>(con) : std::nullopt;
      return 0;
    },
    [](const char *file, char **con) { return fake_get(file, con, fake->getfilecon_errno); },
    [](const char *file, char **con) { return fake_get(file, con, fake->lgetfilecon_errno); },
    [](const char *file, mode_t mode, char **con) {
      // Recorded ahead of any failure; tests count look-ups to tell a policy that gave no answer
      // from one that was never asked.
      fake->lookups.emplace_back(file, mode);
      if (fake->matchpathcon_errno != 0) {
        if (fake->matchpathcon_fails_with_con)
          *con = hand_out("u:r:partial_t:s0");
        return fake_fail(fake->matchpathcon_errno);
      }
      // Picks the longest matching prefix; of two equally long ones the earlier stays, since only
      // a strictly longer one replaces it. With rules for "/" and "/t/f", the name "/t/f" gets the
      // second and "/t/link" the first.
      const std::pair<std::string, std::string> *best = nullptr;
      for (const auto &rule : fake->rules)
        if (strncmp(file, rule.first.c_str(), rule.first.size()) == 0 &&
            (best == nullptr || rule.first.size() > best->first.size()))
          best = &rule;
      if (best == nullptr)
        return fake_fail(ENOENT);
      *con = hand_out(best->second);
      return 0;
    },
    [](const char *file, const char *con) {
      // The attempt is noted even when it then fails, so relabelled holds names tried, not names
      // changed. The changed ones are in files.
      fake->relabelled.emplace_back(file);
      if (fake->lsetfilecon_errno != 0)
        return fake_fail(fake->lsetfilecon_errno);
      fake->files[file] = con;
      return 0;
    },
    [](char *con) {
      // A null pointer is accepted and left out of the count, as no context was handed out for it.
      if (con != nullptr)
        fake->outstanding--;
      free(con);
    },
    [](const char *path, const char *prefix) {
      EXPECT_EQ(path, nullptr);
      fake->prefixes.emplace_back(prefix);
      return 0;
    },
};

// This program's record: every context failure but ENOTSUP and ENODATA is
// reported, none fails the copy.
Context_policy program_options()
{
  // The braces set the remaining members to zero, so neither preserving nor setting a context is
  // requested until a test turns one of them on.
  Context_policy x{};
  x.data_copy_required = true;
  x.require_preserve_context = false;
  x.reduce_diagnostics = false;
  return x;
}

// googletest builds a new fixture object for each test, so each starts with a fresh FakePolicy and
// none of the errnos or records of the one before.
class Selinux : public test::TestDir {
protected:
  void SetUp() override
  {
    // Must come first, since dir_ is resolved further down.
    TestDir::SetUp();
    set_program_name("qinstall");
    fake = &policy_;
    // Installing the table also restarts the one-time prefix step, so a test does not depend on
    // which tests ran before it.
    selinux_set_facility(&fake_facility);
    selinux_enabled = 1;
    // Some functions look names up in resolved form. The temporary directory's own name may lead
    // through a symbolic link, so dir_ and real_dir_ can differ and expectations must use the
    // right one.
    char *real = realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    real_dir_ = real;
    free(real);
  }

  void TearDown() override
  {
    // Checked while the policy is still installed, after the test body has ended, so a test that
    // forgets its own check still catches leaks.
    EXPECT_EQ(policy_.outstanding, 0) << "contexts not released";
    // The table goes before the pointer is cleared, because its functions dereference fake without
    // a check.
    selinux_set_facility(nullptr);
    selinux_enabled = 0;
    fake = nullptr;
    TestDir::TearDown();
  }

  // Name as restorecon and the creation context look-up pass it to the policy; setdefaultfilecon
  // passes the name it was given, for which path() is right.
  std::string real(const std::string &rel) const
  {
    return real_dir_ + "/" + rel;
  }

  FakePolicy policy_;
  std::string real_dir_;
};

// Runs FN with standard error captured; gives what it wrote.
template <typename Fn> std::string stderr_of(Fn fn)
{
  // googletest allows one capture of standard error at a time, so FN must not call stderr_of
  // itself.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(SelinuxErrors, UnsupportedAndMissingContextsAreIgnorable)
{
  // ENOTSUP and EOPNOTSUPP are the same number on Linux, but both are listed so that the rule also
  // holds where they differ. Errno 0 is not ignorable: it is no context error at all.
  struct Case {
    int err;
    bool ignorable;
  } cases[] = {
      {ENOTSUP, true}, {EOPNOTSUPP, true}, {ENODATA, true}, {EACCES, false},
      {ENOENT, false}, {EINVAL, false},    {0, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ignorable_ctx_err(c.err), c.ignorable) << c.err;
    EXPECT_EQ(errno_unsupported(c.err), c.ignorable) << c.err;
  }
}

TEST_F(Selinux, EnabledQueryIsOneOrZero)
{
  // The failed query, -1, must come out as 0, because a caller testing for nonzero would otherwise
  // take it for enabled.
  for (auto [answer, expected] : {std::pair{1, 1}, {0, 0}, {-1, 0}}) {
    policy_.enabled = answer;
    EXPECT_EQ(selinux_is_enabled(), expected) << answer;
  }
}

#if !HAVE_LIBSELINUX
// Uses no fixture, so fake is null here and the built-in table has to answer. Built only without
// libselinux, since with it the answers would depend on the machine.
TEST(SelinuxStubs, EveryCallFailsWithEnotsup)
{
  selinux_set_facility(nullptr);
  EXPECT_EQ(selinux_is_enabled(), 0);
  char *con = nullptr;
  // Cleared before each call so that the ENOTSUP of the call before cannot satisfy the next check.
  errno = 0;
  EXPECT_EQ(qs_getfilecon("/", &con), -1);
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_EQ(qs_setfscreatecon("u:r:t:s0"), -1);
  EXPECT_EQ(errno, ENOTSUP);
  errno = 0;
  EXPECT_EQ(defaultcon("/x", S_IFREG), -1);
  EXPECT_EQ(errno, ENOTSUP);
  qs_freecon(nullptr);
}
#endif

// --- setdefaultfilecon ---------------------------------------------------

TEST_F(Selinux, DefaultContextOnlyWhenEnabledIsExactlyOne)
{
  write_file(path("f"), "x");
  policy_.rules = {{"/", "u:r:default_t:s0"}};
  // 2 and -1 are nonzero, so a plain truth test of selinux_enabled would let them through and fill
  // the records checked below.
  for (int value : {0, 2, -1}) {
    selinux_enabled = value;
    setdefaultfilecon(path("f").c_str());
  }
  EXPECT_TRUE(policy_.lookups.empty());
  EXPECT_TRUE(policy_.relabelled.empty());
  EXPECT_TRUE(policy_.prefixes.empty());
}

TEST_F(Selinux, DefaultContextIsLookedUpByTheNameItself)
{
  write_file(path("f"), "x", 0755);
  ASSERT_EQ(symlink("f", path("link").c_str()), 0);
  // The regular file matches both rules and gets the longer one's bin_t; the link matches only "/"
  // and gets default_t. Following the link would show up as a wrong mode or a wrong label.
  policy_.rules = {{"/", "u:r:default_t:s0"}, {dir_ + "/f", "u:r:bin_t:s0"}};

  std::string err = stderr_of([&] {
    setdefaultfilecon(path("f").c_str());
    setdefaultfilecon(path("link").c_str());
  });

  EXPECT_EQ(err, "");
  ASSERT_EQ(policy_.lookups.size(), 2u);
  EXPECT_EQ(policy_.lookups[0].second, S_IFREG | 0755);
  EXPECT_TRUE(S_ISLNK(policy_.lookups[1].second)) << "the link must be examined, not its target";
  EXPECT_EQ(policy_.files[path("f")], "u:r:bin_t:s0");
  EXPECT_EQ(policy_.files[path("link")], "u:r:default_t:s0");
}

TEST_F(Selinux, DefaultContextLeavesFileWithoutPolicyAnswer)
{
  write_file(path("f"), "x");
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> rules;
    int err;
    bool with_con;
  } cases[] = {
      {"<<none>>", {{"/", "<<none>>"}}, 0, false},
      {"failed look-up", {{"/", "u:r:t:s0"}}, EACCES, false},
      {"failed look-up with a context", {{"/", "u:r:t:s0"}}, EACCES, true},
      {"no entry", {}, 0, false},
  };
  for (const auto &c : cases) {
    policy_.rules = c.rules;
    policy_.matchpathcon_errno = c.err;
    policy_.matchpathcon_fails_with_con = c.with_con;
    std::string err = stderr_of([&] { setdefaultfilecon(path("f").c_str()); });
    EXPECT_EQ(err, "") << c.what;
    EXPECT_TRUE(policy_.relabelled.empty()) << c.what;
    // Matters most for the failed look-up that hands out a text: the text must be released
    // although it is not used.
    EXPECT_EQ(policy_.outstanding, 0) << c.what;
  }
  // One look-up per case shows that each really reached the policy and did not stop earlier for
  // another reason.
  EXPECT_EQ(policy_.lookups.size(), 4u);
}

TEST_F(Selinux, DefaultContextOfMissingFileIsNotLookedUp)
{
  // The rule would cover the name, so the empty record is due to the file being absent and not to
  // the policy.
  policy_.rules = {{"/", "u:r:t:s0"}};
  setdefaultfilecon(path("missing").c_str());
  EXPECT_TRUE(policy_.lookups.empty());
}

TEST_F(Selinux, DefaultContextFailureWarnsUnlessUnsupported)
{
  // The name goes through quotearg_colon, which leaves it as it is: no
  // quotation marks around "a'b:c".
  write_file(path("a'b:c"), "x");
  policy_.rules = {{"/", "u:r:bin_t:s0"}};
  struct Case {
    int err;
    std::string expected;
  } cases[] = {
      {ENOTSUP, ""},
      {EACCES, "qinstall: warning: " + path("a'b:c") +
                   ": failed to change context to u:r:bin_t:s0: " + strerror(EACCES) + "\n"},
      {EROFS, "qinstall: warning: " + path("a'b:c") +
                  ": failed to change context to u:r:bin_t:s0: " + strerror(EROFS) + "\n"},
  };
  for (const auto &c : cases) {
    policy_.lsetfilecon_errno = c.err;
    EXPECT_EQ(stderr_of([&] { setdefaultfilecon(path("a'b:c").c_str()); }), c.expected) << c.err;
  }
  // All three cases tried to relabel, so the silence for ENOTSUP comes from ignoring the failure
  // and not from skipping the call.
  EXPECT_EQ(policy_.relabelled.size(), 3u);
}

TEST_F(Selinux, PrefixStepOfTheFirstCall)
{
  // The prefix is the first component between single slashes: "//dev//null" gives "/dev/", and so
  // does "/dev" with nothing after it. A name made of slashes has no component and "." is not
  // absolute, so neither sets a prefix. The names must exist, because one that cannot be examined
  // never reaches this step.
  struct Case {
    const char *name;
    const char *prefix;
  } cases[] = {
      {"///dev/null", "/dev/"}, {"/dev/null", "/dev/"}, {"/dev", "/dev/"}, {"//dev//null", "/dev/"},
      {"/", nullptr},           {"///", nullptr},       {".", nullptr},
  };
  policy_.rules = {{"/", "<<none>>"}};
  for (const auto &c : cases) {
    selinux_set_facility(&fake_facility); // starts the one-time step afresh
    policy_.prefixes.clear();
    setdefaultfilecon(c.name);
    if (c.prefix == nullptr)
      EXPECT_TRUE(policy_.prefixes.empty()) << c.name;
    else
      EXPECT_EQ(policy_.prefixes, std::vector<std::string>{c.prefix}) << c.name;
  }
}

TEST_F(Selinux, PrefixStepRunsOnceWhateverTheFirstName)
{
  policy_.rules = {{"/", "<<none>>"}};

  // A name that cannot be examined does not use up the step...
  setdefaultfilecon(path("missing").c_str());
  setdefaultfilecon("/dev/null");
  setdefaultfilecon("/proc/self");
  // A second run of the step would have added "/proc/" to the list.
  EXPECT_EQ(policy_.prefixes, std::vector<std::string>{"/dev/"});

  // ...but a relative first name does, though it has no prefix.
  selinux_set_facility(&fake_facility);
  policy_.prefixes.clear();
  setdefaultfilecon(".");
  setdefaultfilecon("/dev/null");
  EXPECT_TRUE(policy_.prefixes.empty());
}

// --- set_process_security_ctx ----------------------------------------------

TEST_F(Selinux, PreservedContextBecomesCreationContext)
{
  // The context exists only in the fake policy; no file named src is made, as the source is asked
  // about through the table alone.
  policy_.files["src"] = "u:r:src_t:s0";
  Context_policy x = program_options();
  x.preserve_security_context = true;

  EXPECT_EQ(stderr_of([&] {
              EXPECT_TRUE(set_process_security_ctx("src", "dst", S_IFREG | 0644, true, &x));
            }),
            "");
  EXPECT_EQ(policy_.fscreate, "u:r:src_t:s0");
  EXPECT_TRUE(policy_.lookups.empty()) << "preserving must not consult the policy";
}

TEST_F(Selinux, PreserveFailures)
{
  // Without the require flag a failure still returns true, and is reported unless it is ignorable
  // or diagnostics are reduced. With it, even ENOTSUP is reported and the result is false.
  struct Case {
    const char *what;
    int lget_err, set_err;
    bool require, reduce;
    bool result;
    std::string expected;
  } cases[] = {
      {"unsupported source", ENOTSUP, 0, false, false, true, ""},
      {"unlabelled source", ENODATA, 0, false, false, true, ""},
      {"unreadable source", EACCES, 0, false, false, true,
       std::string("qinstall: failed to get security context of 'src': ") + strerror(EACCES) +
           "\n"},
      {"context refused", 0, EINVAL, false, false, true,
       std::string("qinstall: failed to set default file creation context to 'u:r:src_t:s0': ") +
           strerror(EINVAL) + "\n"},
      {"context refused, unsupported", 0, ENOTSUP, false, false, true, ""},
      {"reduced diagnostics", EACCES, 0, false, true, true, ""},
      {"required: unsupported is reported", ENOTSUP, 0, true, false, false,
       std::string("qinstall: failed to get security context of 'src': ") + strerror(ENOTSUP) +
           "\n"},
      {"required: context refused", 0, EINVAL, true, false, false,
       std::string("qinstall: failed to set default file creation context to 'u:r:src_t:s0': ") +
           strerror(EINVAL) + "\n"},
  };
  policy_.files["src"] = "u:r:src_t:s0";
  for (const auto &c : cases) {
    policy_.lgetfilecon_errno = c.lget_err;
    policy_.setfscreatecon_errno = c.set_err;
    // The policy object lives through the whole loop, so the count has to start again for each
    // case.
    policy_.setfscreatecon_calls = 0;
    Context_policy x = program_options();
    x.preserve_security_context = true;
    x.require_preserve_context = c.require;
    x.reduce_diagnostics = c.reduce;
    bool result = false;
    std::string err =
        stderr_of([&] { result = set_process_security_ctx("src", "dst", S_IFREG, true, &x); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(err, c.expected) << c.what;
    // Without the source's context the default creation context is put back,
    // so no earlier copy's context carries over to this one.
    int expected_calls = c.lget_err != 0 ? 0 : 1;
    // Failing without the require flag adds one call with the null context. An unreadable source
    // thus makes 0 + 1 = 1 call and a refused context 1 + 1 = 2, while the required cases stop at
    // 0 and 1.
    if (!c.require && (c.lget_err != 0 || c.set_err != 0))
      expected_calls++;
    EXPECT_EQ(policy_.setfscreatecon_calls, expected_calls) << c.what;
    if (!c.require && (c.lget_err != 0 || c.set_err != 0)) {
      EXPECT_FALSE(policy_.fscreate.has_value()) << c.what;
    }
    EXPECT_EQ(policy_.outstanding, 0) << c.what;
  }
}

TEST_F(Selinux, DestinationDefaultBecomesCreationContextForNewCopies)
{
  write_file(path("src"), "x");
  // Only an absolute, resolved name can match the longer rule. Looking up plain "dst" would match
  // neither, and the unresolved directory name might match just "/".
  policy_.rules = {{"/", "u:r:default_t:s0"}, {real_dir_ + "/", "u:r:bin_t:s0"}};
  Context_policy x = program_options();
  x.set_security_context = true;

  // A relative destination is looked up by its absolute real name.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  // The working directory belongs to the whole process, so it is put back below before anything
  // else is checked.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string err = stderr_of(
      [&] { EXPECT_TRUE(set_process_security_ctx("src", "dst", S_IFREG | 0755, true, &x)); });
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(err, "");
  ASSERT_EQ(policy_.lookups.size(), 1u);
  EXPECT_EQ(policy_.lookups[0].first, real("dst"));
  EXPECT_EQ(policy_.lookups[0].second, S_IFREG | 0755);
  EXPECT_EQ(policy_.fscreate, "u:r:bin_t:s0");

  // An existing destination is left to the creation context already set.
  policy_.fscreate.reset();
  // The fourth argument says the destination is not new. The look-up count stays at 1 and the
  // creation context stays unset, so the policy was not asked again.
  EXPECT_TRUE(
      set_process_security_ctx(path("src").c_str(), path("dst").c_str(), S_IFREG, false, &x));
  EXPECT_EQ(policy_.lookups.size(), 1u);
  EXPECT_FALSE(policy_.fscreate.has_value());
}

TEST_F(Selinux, DestinationWithoutPolicyEntryGetsDefaultCreation)
{
  // The previous copy's context must not stick to a name the policy does
  // not cover.
  Context_policy x = program_options();
  x.set_security_context = true;
  for (const auto &rules : {std::vector<std::pair<std::string, std::string>>{},
                            std::vector<std::pair<std::string, std::string>>{{"/", "<<none>>"}}}) {
    policy_.rules = rules;
    // Stands for what an earlier copy left; starting from nullopt, the check below would pass even
    // if nothing were reset.
    policy_.fscreate = "u:r:previous_t:s0";
    EXPECT_EQ(stderr_of([&] {
                EXPECT_TRUE(set_process_security_ctx("s", path("d").c_str(), S_IFREG, true, &x));
              }),
              "");
    EXPECT_FALSE(policy_.fscreate.has_value());
  }
}

TEST_F(Selinux, DestinationDefaultFailures)
{
  // Either step can fail, the look-up or the setting of its result, and both give the same message
  // naming the destination. The function still returns true because the require flag is off.
  struct Case {
    int match_err, set_err;
    std::string expected;
  } cases[] = {
      {ENOTSUP, 0, ""},
      {ENODATA, 0, ""},
      {EACCES, 0,
       "qinstall: failed to set default file creation context for '" + path("d") +
           "': " + strerror(EACCES) + "\n"},
      {0, EINVAL,
       "qinstall: failed to set default file creation context for '" + path("d") +
           "': " + strerror(EINVAL) + "\n"},
      {0, ENOTSUP, ""},
  };
  policy_.rules = {{"/", "u:r:bin_t:s0"}};
  Context_policy x = program_options();
  x.set_security_context = true;
  for (const auto &c : cases) {
    policy_.matchpathcon_errno = c.match_err;
    policy_.setfscreatecon_errno = c.set_err;
    bool result = false;
    std::string err = stderr_of(
        [&] { result = set_process_security_ctx("s", path("d").c_str(), S_IFREG, true, &x); });
    EXPECT_TRUE(result) << c.match_err << "/" << c.set_err;
    EXPECT_EQ(err, c.expected) << c.match_err << "/" << c.set_err;
  }
}

TEST_F(Selinux, NoContextOptionTouchesNothing)
{
  Context_policy x = program_options();
  EXPECT_TRUE(set_process_security_ctx("src", path("d").c_str(), S_IFREG, true, &x));
  EXPECT_EQ(policy_.setfscreatecon_calls, 0);
  EXPECT_TRUE(policy_.lookups.empty());
}

// --- restore_default_fscreatecon_or_die --------------------------------------

TEST_F(Selinux, RestoreDefaultCreationContext)
{
  // Set first so that the return to nullopt is visible.
  policy_.fscreate = "u:r:src_t:s0";
  restore_default_fscreatecon_or_die();
  EXPECT_FALSE(policy_.fscreate.has_value());
}

using SelinuxDeathTest = Selinux;

// The suite name ends in DeathTest, by which googletest runs it ahead of the other suites.
TEST_F(SelinuxDeathTest, FailedRestoreIsFatal)
{
  policy_.reset_errno = EPERM;
  // The call runs in a child process, so its exit does not end the test program. The anchors at
  // both ends of the pattern require this message to be all that the child writes to standard
  // error.
  EXPECT_EXIT(restore_default_fscreatecon_or_die(), testing::ExitedWithCode(1),
              std::string("^qinstall: failed to restore the default file creation context: ") +
                  strerror(EPERM) + "\n$");
}

// --- restorecon and set_file_security_ctx --------------------------------------

TEST_F(Selinux, RestoreconRelabelsTreeWithoutFollowingLinks)
{
  test::make_dir(path("d"));
  test::make_dir(path("d/sub"));
  write_file(path("d/f"), "x");
  write_file(path("d/sub/g"), "x");
  write_file(path("outside"), "x");
  ASSERT_EQ(symlink("../outside", path("d/link").c_str()), 0);
  policy_.rules = {
      {"/", "u:r:default_t:s0"}, {real("d"), "u:r:lib_t:s0"}, {real("d/sub/g"), "<<none>>"}};
  // Given a label beforehand so that leaving it alone can be told from clearing or rewriting it.
  policy_.files[real("d/sub/g")] = "u:r:kept_t:s0";

  EXPECT_TRUE(restorecon(path("d").c_str(), true, false));
  for (const char *rel : {"d", "d/sub", "d/f", "d/link"})
    EXPECT_EQ(policy_.files[real(rel)], "u:r:lib_t:s0") << rel;
  EXPECT_EQ(policy_.files[real("d/sub/g")], "u:r:kept_t:s0") << "no policy entry: left alone";
  EXPECT_EQ(policy_.files.count(real("outside")), 0u) << "the link's target is not relabelled";

  // Without RECURSE only the name itself.
  policy_.files.clear();
  policy_.relabelled.clear();
  EXPECT_TRUE(restorecon(path("d").c_str(), false, false));
  EXPECT_EQ(policy_.relabelled, std::vector<std::string>{real("d")});
}

TEST_F(Selinux, RestoreconPreserveChangesOnlyTheType)
{
  write_file(path("f"), "x");
  write_file(path("ok"), "x");
  // With preserve on, only the third field, bin_t, is taken from this context. The user, the role
  // and the range stay the file's own, and the range "s0-s0:c0.c1023" contains a colon that must
  // survive.
  policy_.rules = {{"/", "system_u:object_r:bin_t:s0"}};
  policy_.files[real("f")] = "staff_u:staff_r:tmp_t:s0-s0:c0.c1023";
  policy_.files[real("ok")] = "staff_u:staff_r:bin_t:s0";

  EXPECT_TRUE(restorecon(path("f").c_str(), false, true));
  EXPECT_EQ(policy_.files[real("f")], "staff_u:staff_r:bin_t:s0-s0:c0.c1023");
  // This file's type is already bin_t, so putting the two contexts together gives the text it has
  // and no write is needed.
  EXPECT_TRUE(restorecon(path("ok").c_str(), false, true));
  EXPECT_EQ(policy_.relabelled, std::vector<std::string>{real("f")})
      << "a file already right is not rewritten";

  // Without preserve the policy's context replaces the file's whole, including user, role and
  // range.
  EXPECT_TRUE(restorecon(path("f").c_str(), false, false));
  EXPECT_EQ(policy_.files[real("f")], "system_u:object_r:bin_t:s0");
}

TEST_F(Selinux, RestoreconFailures)
{
  errno = 0;
  EXPECT_FALSE(restorecon(path("missing").c_str(), false, false));
  EXPECT_EQ(errno, ENOENT);

  // A failure inside the tree does not stop the walk; the first errno is kept.
  test::make_dir(path("d"));
  write_file(path("d/f"), "x");
  policy_.rules = {{"/", "u:r:t:s0"}};
  // Fails for the directory as well as for the file in it, so the walk has to go on after its very
  // first entry fails.
  policy_.lsetfilecon_errno = EROFS;
  errno = 0;
  EXPECT_FALSE(restorecon(path("d").c_str(), true, false));
  EXPECT_EQ(errno, EROFS);
  // The directory and d/f: the fake records a name before it fails, so both attempts count.
  EXPECT_EQ(policy_.relabelled.size(), 2u);
}

TEST_F(Selinux, FileSecurityContextFailureReports)
{
  write_file(path("f"), "x");
  policy_.rules = {{"/", "u:r:t:s0"}};
  // The two EACCES cases print the same message; the require flag changes only the result.
  struct Case {
    int err;
    bool require;
    bool result;
    std::string expected;
  } cases[] = {
      {0, false, true, ""},
      {ENOTSUP, false, true, ""},
      {EACCES, false, true,
       "qinstall: failed to set the security context of '" + path("f") + "': " + strerror(EACCES) +
           "\n"},
      {EACCES, true, false,
       "qinstall: failed to set the security context of '" + path("f") + "': " + strerror(EACCES) +
           "\n"},
  };
  for (const auto &c : cases) {
    policy_.lsetfilecon_errno = c.err;
    // Drops the label the first case stored, so that each case starts from an unlabelled file.
    policy_.files.clear();
    Context_policy x = program_options();
    x.require_preserve_context = c.require;
    bool result = false;
    std::string err =
        stderr_of([&] { result = set_file_security_ctx(path("f").c_str(), false, false, &x); });
    EXPECT_EQ(result, c.result) << c.err;
    EXPECT_EQ(err, c.expected) << c.err;
  }
}

} // namespace
} // namespace qs
