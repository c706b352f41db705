// --inherit-acl: a copy keeps the access entries its directory's default
// list gives it, with the mode's group bits as their mask.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qs::test {
namespace {

class InheritAcl : public CliTest {
protected:
  // The output of COMMAND (standard error discarded), or "" when it fails.
  static std::string output_of(const std::string &command)
  {
    std::string out;
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
      return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    return pclose(p) == 0 ? out : "";
  }

  // The entries of NAME's lists, numeric, without the header.
  static std::string acl_of(const std::string &name)
  {
    return output_of("getfacl -n -c -p '" + name + "'");
  }

  // A directory "d" whose default list grants user 4242 rwx; false when the
  // tools or the file system have no lists.
  bool make_acl_dir()
  {
    make_dir(path("d"));
    return std::system(("setfacl -d -m u:4242:rwx '" + path("d") + "' 2>/dev/null").c_str()) == 0;
  }
};

TEST_F(InheritAcl, CopyKeepsTheNamedEntryMaskedByTheMode)
{
  if (!make_acl_dir())
    GTEST_SKIP() << "setfacl cannot set a default list here";
  write_file(path("src"), "data");

  RunResult r = run_here({"--inherit-acl", "-m", "640", "src", "d/with"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acl_of(path("d/with")), "user::rw-\n"
                                    "user:4242:rwx\t#effective:r--\n"
                                    "group::r-x\t#effective:r--\n"
                                    "mask::r--\n"
                                    "other::---\n\n");
  EXPECT_EQ(mode_of(path("d/with")), 0640u);
  EXPECT_EQ(read_file(path("d/with")), "data");

  // Without the option the list is the mode's.
  r = run_here({"-m", "640", "src", "d/without"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(acl_of(path("d/without")), "user::rw-\ngroup::r--\nother::---\n\n");

  // Special bits and a replaced destination (with its backup) too.
  r = run_here({"--inherit-acl", "-b", "-m", "2755", "src", "d/with"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("d/with")), 02755u);
  EXPECT_EQ(acl_of(path("d/with")), "user::rwx\n"
                                    "user:4242:rwx\t#effective:r-x\n"
                                    "group::r-x\n"
                                    "mask::r-x\n"
                                    "other::r-x\n\n");
  EXPECT_TRUE(exists(path("d/with~")));
}

// Without a default list the option changes nothing.
TEST_F(InheritAcl, WithoutADefaultListTheModeIsAll)
{
  write_file(path("src"), "data");
  for (const char *m : {"640", "4711", "0"}) {
    RunResult r = run_here({"--inherit-acl", "-m", m, "src", "dst"});
    EXPECT_EQ(r.status, 0) << m << ": " << r.err;
    EXPECT_EQ(mode_of(path("dst")), std::stoul(m, nullptr, 8)) << m;
    std::string acl = acl_of(path("dst"));
    EXPECT_EQ(acl.find("mask"), std::string::npos) << m << ": " << acl;
  }
}

// Directories made by -d and -D keep the inherited default and access
// entries, the mask from the mode.
TEST_F(InheritAcl, DirectoriesKeepInheritedEntries)
{
  if (!make_acl_dir())
    GTEST_SKIP() << "setfacl cannot set a default list here";
  write_file(path("src"), "data");
  RunResult r = run_here({"--inherit-acl", "-d", "-m", "750", "d/a/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_here({"--inherit-acl", "-D", "-m", "640", "src", "d/c/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string defaults = "default:user::rwx\n"
                               "default:user:4242:rwx\n"
                               "default:group::r-x\n"
                               "default:mask::rwx\n"
                               "default:other::r-x\n\n";
  EXPECT_EQ(acl_of(path("d/a/b")), "user::rwx\n"
                                   "user:4242:rwx\t#effective:r-x\n"
                                   "group::r-x\n"
                                   "mask::r-x\n"
                                   "other::---\n" +
                                       defaults);
  // Ancestors are made with 0755.
  for (const char *dir : {"d/a", "d/c"})
    EXPECT_EQ(acl_of(path(dir)), "user::rwx\n"
                                 "user:4242:rwx\t#effective:r-x\n"
                                 "group::r-x\n"
                                 "mask::r-x\n"
                                 "other::r-x\n" +
                                     defaults)
        << dir;
  EXPECT_EQ(acl_of(path("d/c/f")), "user::rw-\n"
                                   "user:4242:rwx\t#effective:r--\n"
                                   "group::r-x\t#effective:r--\n"
                                   "mask::r--\n"
                                   "other::---\n\n");
}

} // namespace
} // namespace qs::test
