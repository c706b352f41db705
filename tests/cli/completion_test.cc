// The bash completion: option names, backup method words, directories where
// a directory is wanted.
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qs::test {
namespace {

// The output of COMMAND run by the shell in DIR, standard error included.
std::string output_of(const std::string &dir, const std::string &command)
{
  std::string cmd = "cd '" + dir + "' && " + command + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

class BashCompletion : public TestDir {
protected:
  // The completions bash offers for WORDS (the last one being completed),
  // one per line, sorted.
  std::string complete(const std::string &words)
  {
    std::string script = path("complete.sh");
    write_file(script, "cd '" + dir_ + "/w' || exit 1\n"
                       "source '" QS_SOURCE_DIR "/completions/qinstall.bash'\n"
                       "COMP_WORDS=(" + words + ")\n"
                       "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                       "_qinstall\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
    return output_of(dir_, "bash '" + script + "'");
  }
};

TEST_F(BashCompletion, OptionsWordsAndDirectories)
{
  if (system("command -v bash >/dev/null") != 0)
    GTEST_SKIP() << "bash is not installed";
  make_dir(path("w"));
  make_dir(path("w/dir1"));
  make_dir(path("w/dir2"));
  write_file(path("w/data1"), "");

  EXPECT_EQ(complete("qinstall --backup=nu"), "numbered\n");
  EXPECT_EQ(complete("qinstall --backup=n"), "never\nnil\nnone\nnumbered\n");
  EXPECT_EQ(complete("qinstall --no-t"), "--no-target-directory\n");
  EXPECT_EQ(complete("qinstall --strip-p"), "--strip-program=\n");
  EXPECT_EQ(complete("qinstall -t ''"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --target-directory=d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall -d ''"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall -m 644 ''"), "data1\ndir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --rec"), "--record-root=\n--record=\n");
  EXPECT_EQ(complete("qinstall --record-root=d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --record=da"), "data1\n");
  EXPECT_EQ(complete("qinstall --unp"), "--unprivileged\n");
}

class FishCompletion : public TestDir {};

TEST_F(FishCompletion, OptionsWordsAndDirectories)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  make_dir(path("dir1"));
  write_file(path("data1"), "");
  auto complete = [this](const std::string &line) {
    return output_of(dir_, "fish -c \"source '" QS_SOURCE_DIR
                           "/completions/qinstall.fish'; complete -C '" + line + "'\"");
  };
  EXPECT_EQ(complete("qinstall --backup=nu"),
            "--backup=numbered\tMake a backup of each existing destination file\n");
  EXPECT_EQ(complete("qinstall -t d"), "dir1/\tDirectory\n");
  EXPECT_EQ(complete("qinstall --no-t"), "--no-target-directory\tTreat DEST as a normal file\n");
  EXPECT_EQ(complete("qinstall --unp"),
            "--unprivileged\tChange no owner or group; record -o and -g instead\n");
  EXPECT_EQ(complete("qinstall --record-root=d"), "--record-root=dir1/\tDirectory\n");
}

TEST(ZshCompletion, Parses)
{
  if (system("command -v zsh >/dev/null") != 0)
    GTEST_SKIP() << "zsh is not installed";
  EXPECT_EQ(output_of("/", "zsh -n '" QS_SOURCE_DIR "/completions/_qinstall' && echo parsed"),
            "parsed\n");
}

} // namespace
} // namespace qs::test
