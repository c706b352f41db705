// --ids-from: owners and groups named by another system's passwd and group
// files, given as its numbers and recorded with its names.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::test {
namespace {

class IdsFrom : public CliTest {
protected:
  void SetUp() override
  {
    CliTest::SetUp();
    make_dir(path("image"));
    make_dir(path("image/etc"));
    // "bin" is a user of this machine, not of the image's; "huge" has the
    // number that chown takes for "no change", which no owner can have.
    write_file(path("image/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                         "not a line\n"
                                         "imgapp:x:4321:4321::/srv:/bin/false\n"
                                         "huge:x:4294967295:4294967295::/:/bin/false\n");
    write_file(path("image/etc/group"), "root:x:0:\nimggrp:x:4322:imgapp\nhuge:x:4294967295:\n");
    write_file(path("src"), "data");
    make_dir(path("out"));
  }

  // The record's line for NAME (below the record root "out").
  std::string entry(const std::string &name)
  {
    for (const auto &line : lines_of(read_file(path("rec"))))
      if (line.rfind(name + " ", 0) == 0)
        return line;
    return "";
  }
};

// Under --unprivileged (any user): the image's names and numbers in the
// record, a number given gets the image's name, and the names are looked
// up in the image only.
TEST_F(IdsFrom, RecordsTheImagesNamesAndNumbers)
{
  RunResult r =
      run_here({"--ids-from=image/etc", "--unprivileged", "--record=rec", "--record-root=out", "-o",
                "imgapp", "-g", "4322", "-D", "src", "out/sub/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(entry("./sub/f").find(" uname=imgapp uid=4321 gname=imggrp gid=4322 "),
            std::string::npos)
      << read_file(path("rec"));
  // The ancestor made on the way is root's, by the image's name too.
  EXPECT_NE(entry("./sub").find(" uname=root uid=0 gname=root gid=0 "), std::string::npos)
      << read_file(path("rec"));

  // A well-formed name the image lacks is recorded as given, as without
  // the option.
  r = run_here({"--ids-from=image/etc", "--unprivileged", "--record=rec", "--record-root=out", "-o",
                "ghost", "src", "out/g"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(entry("./g").find(" uname=ghost "), std::string::npos) << read_file(path("rec"));
}

// This machine's names mean nothing; an unreadable database stops the run
// before the first operand.
TEST_F(IdsFrom, RefusesWhatTheImageLacks)
{
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--ids-from=image/etc", "-o", "bin", "src", "out/f"}, "qinstall: invalid user 'bin'\n"},
      {{"--ids-from=image/etc", "-g", "bin", "src", "out/f"}, "qinstall: invalid group 'bin'\n"},
      {{"--ids-from=image/etc", "-o", "huge", "src", "out/f"}, "qinstall: invalid user 'huge'\n"},
      {{"--ids-from=image/etc", "-g", "huge", "src", "out/f"}, "qinstall: invalid group 'huge'\n"},
      {{"--ids-from=image", "src", "out/f"},
       "qinstall: cannot read 'image/passwd': No such file or directory\n"},
      {{"--ids-from=image/etc/passwd", "--unprivileged", "src", "out/f"},
       "qinstall: cannot read 'image/etc/passwd/passwd': Not a directory\n"},
      {{"--ids-from=", "-o", "root", "src", "out/f"},
       "qinstall: empty directory name for --ids-from\n"
       "Try 'qinstall --help' for more information.\n"},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args[2];
    EXPECT_FALSE(exists(path("out/f"))) << c.args[1] << " " << c.args[2];
  }
}

// --verify and --finish-record resolve names in the image's files only: a
// recorded name stands for the image's number, a number of the tree is
// told by the image's name for it, and the owner of an added entry is the
// image's.
TEST_F(IdsFrom, VerifyAndFinishUseTheImagesNames)
{
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  // The tree's owner and group under names this machine does not have.
  write_file(path("image/etc/passwd"),
             "imgme:x:" + uid + ":" + gid + "::/:/bin/sh\nimgapp:x:4321:4321::/srv:/bin/false\n");
  write_file(path("image/etc/group"), "imgmine:x:" + gid + ":\nimggrp:x:4322:imgapp\n");
  write_file(path("out/f"), "data", 0644);
  const std::string ids = "--ids-from=image/etc";

  write_file(path("rec"), "#mtree\n./f type=file uname=imgme gname=imgmine mode=0644 size=4\n");
  RunResult r = run_here({ids, "--verify=rec", "--record-root=out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // This machine does not know the names: without the option they differ.
  r = run_here({"--verify=rec", "--record-root=out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("'./f': owner "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", recorded imgme\n"), std::string::npos) << r.out;

  // The recorded numbers are the tree's, but the image's names are not.
  write_file(path("rec"), "#mtree\n./f type=file uname=imgapp uid=" + uid +
                              " gname=imggrp gid=" + gid + " mode=0644 size=4\n");
  r = run_here({ids, "--verify=rec", "--record-root=out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'./f': owner imgme, recorded imgapp\n"
                   "'./f': group imgmine, recorded imggrp\n");
  r = run_here({"--verify=rec", "--record-root=out"});
  EXPECT_EQ(r.status, 0) << r.out;

  write_file(path("rec"), "#mtree\n");
  r = run_here({ids, "--finish-record=rec", "--record-root=out", "-o", "imgapp", "-g", "imggrp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(path("rec"))
                .find("./f type=file uname=imgapp uid=4321 gname=imggrp "
                      "gid=4322 mode=0644 size=4 "),
            std::string::npos)
      << read_file(path("rec"));
  r = run_here({ids, "--finish-record=rec", "--record-root=out", "-o", "bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: invalid user 'bin'\n");
}

// As root: files and directories get the image's numbers, and the record
// names them as the image does.
TEST_F(IdsFrom, RootGivesTheImagesNumbers)
{
  if (!is_root())
    GTEST_SKIP() << "changing owners needs root";
  RunResult r = run_here({"--ids-from=image/etc", "--record=rec", "--record-root=out", "-o",
                          "imgapp", "-g", "imggrp", "src", "out/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of(path("out/f"));
  EXPECT_EQ(st.st_uid, 4321U);
  EXPECT_EQ(st.st_gid, 4322U);
  EXPECT_NE(entry("./f").find(" uname=imgapp uid=4321 gname=imggrp gid=4322 "), std::string::npos)
      << read_file(path("rec"));

  r = run_here({"--ids-from=image/etc", "-d", "-o", "4321", "-g", "imggrp", "out/dir"});
  ASSERT_EQ(r.status, 0) << r.err;
  st = lstat_of(path("out/dir"));
  EXPECT_EQ(st.st_uid, 4321U);
  EXPECT_EQ(st.st_gid, 4322U);
}

} // namespace
} // namespace qs::test
