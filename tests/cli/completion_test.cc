// The bash, zsh and fish completions: option names, backup method words,
// directories where a directory is wanted, in the real shells.
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {
namespace {

class BashCompletion : public TestDir {
protected:
  // The completions bash offers for WORDS (the last one being completed),
  // one per line, sorted.
  std::string complete(const std::string &words)
  {
    std::string script = path("complete.sh");
    write_file(script, "cd '" + dir_ +
                           "/w' || exit 1\n"
                           "source '" QS_SOURCE_DIR "/completions/qinstall.bash'\n"
                           "COMP_WORDS=(" +
                           words +
                           ")\n"
                           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                           "_qinstall\n"
                           "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
    return output_of(dir_, "bash '" + script + "'");
  }
};

// Words as bash splits them: "=" is in COMP_WORDBREAKS.
TEST_F(BashCompletion, OptionsWordsAndDirectories)
{
  if (system("command -v bash >/dev/null") != 0)
    GTEST_SKIP() << "bash is not installed";
  make_dir(path("w"));
  make_dir(path("w/dir1"));
  make_dir(path("w/dir2"));
  write_file(path("w/data1"), "");

  EXPECT_EQ(complete("qinstall --backup=nu"), "numbered\n");
  EXPECT_EQ(complete("qinstall --backup = nu"), "numbered\n");
  EXPECT_EQ(complete("qinstall --backup = n"), "never\nnil\nnone\nnumbered\n");
  EXPECT_EQ(complete("qinstall --backup ="),
            "existing\nnever\nnil\nnone\nnumbered\noff\nsimple\nt\n");
  EXPECT_EQ(complete("qinstall --backup = nu -v ''"), "data1\ndir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --no-t"), "--no-target-directory\n");
  EXPECT_EQ(complete("qinstall --strip-p"), "--strip-program=\n");
  EXPECT_EQ(complete("qinstall -t ''"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --target-directory=d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --target-directory = d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --mode = ''"), "\n"); // no words: one empty line
  EXPECT_EQ(complete("qinstall -d ''"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall -m 644 ''"), "data1\ndir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --a"), "--all-or-nothing\n--atomic\n");
  EXPECT_EQ(complete("qinstall --sy"), "--sync\n");
  EXPECT_EQ(complete("qinstall --rec"),
            "--record-digest\n--record-digest=\n--record-root=\n--record-tags=\n--record=\n");
  EXPECT_EQ(complete("qinstall --record-digest=s"), "sha256\nsha512\n");
  EXPECT_EQ(complete("qinstall --uni"), "--uninstall=\n");
  EXPECT_EQ(complete("qinstall --verify=da"), "data1\n");
  EXPECT_EQ(complete("qinstall --finish-record da"), "data1\n");
  EXPECT_EQ(complete("qinstall --record-root=d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --record=da"), "data1\n");
  EXPECT_EQ(complete("qinstall --unp"), "--unprivileged\n");
  // Our own options.
  EXPECT_EQ(complete("qinstall --pa"), "--pairs-from=\n");
  EXPECT_EQ(complete("qinstall --keep-debug=d"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --keep-debug ''"), "dir1\ndir2\n");
  EXPECT_EQ(complete("qinstall --pairs-from = da"), "data1\n");
}

TEST_F(BashCompletion, CloneAclAndBackupBoundOptions)
{
  if (system("command -v bash >/dev/null") != 0)
    GTEST_SKIP() << "bash is not installed";
  make_dir(path("w"));
  EXPECT_EQ(complete("qinstall --ref"), "--reflink\n--reflink=\n");
  EXPECT_EQ(complete("qinstall --reflink=a"), "always\nauto\n");
  EXPECT_EQ(complete("qinstall --reflink = a"), "always\nauto\n");
  EXPECT_EQ(complete("qinstall --keep-backups = ''"), "\n");
  EXPECT_EQ(complete("qinstall --inh"), "--inherit-acl\n");
  EXPECT_EQ(complete("qinstall --keep-b"), "--keep-backups=\n");
  EXPECT_EQ(complete("qinstall --keep-backups="), "\n");
}

TEST_F(BashCompletion, LinkKinds)
{
  if (system("command -v bash >/dev/null") != 0)
    GTEST_SKIP() << "bash is not installed";
  make_dir(path("w"));
  EXPECT_EQ(complete("qinstall --li"), "--link=\n");
  EXPECT_EQ(complete("qinstall --link=r"), "relative\n");
  EXPECT_EQ(complete("qinstall --link s"), "symbolic\n");
}

TEST_F(BashCompletion, ImageOwnersPreviewAndProgress)
{
  if (system("command -v bash >/dev/null") != 0)
    GTEST_SKIP() << "bash is not installed";
  make_dir(path("w"));
  make_dir(path("w/etc"));
  EXPECT_EQ(complete("qinstall --ids"), "--ids-from=\n");
  EXPECT_EQ(complete("qinstall --ids-from=e"), "etc\n");
  EXPECT_EQ(complete("qinstall --ids-from ''"), "etc\n");
  EXPECT_EQ(complete("qinstall --pre"), "--preserve-context\n--preserve-timestamps\n--preview\n");
  EXPECT_EQ(complete("qinstall --pro"), "--progress\n");
}

// A real interactive shell in a pseudo-terminal (a private tmux server), with
// the completion loaded: what the screen shows after typing and TAB. Each
// shell's fixture writes its start-up file and names its command line.
class ShellInTerminal : public TestDir {
protected:
  // Makes the directories the completions are tried on, and a strip program
  // on PATH. Returns false when SHELL or tmux is missing.
  bool prepare(const char *shell)
  {
    if (system(("command -v " + std::string(shell) + " >/dev/null && command -v tmux >/dev/null")
                   .c_str()) != 0)
      return false;
    make_dir(path("w"));
    make_dir(path("w/dir1"));
    write_file(path("w/data1"), "");
    make_dir(path("bin"));
    write_file(path("bin/qs-strip-tool"), "#!/bin/sh\n", 0755);
    return true;
  }

  // The start-up lines every shell runs: the prompt, no history file, the
  // strip program on PATH, the directory to complete in last.
  std::string common_rc() const
  {
    return "PS1='qs$ '\nunset HISTFILE\nPATH='" + path("bin") + "':$PATH\n";
  }

  void TearDown() override
  {
    stop_server();
    TestDir::TearDown();
  }

  // Starts the shell, types KEYS (literal text, or "Tab") and returns the
  // screen once it holds WANT, or the last screen after a few seconds.
  std::string screen_after(const std::vector<std::string> &keys, const std::string &want)
  {
    // A server of its own for each shell: one that is still shutting down
    // could take the next session with it.
    stop_server();
    tmux_ = "tmux -S '" + path("tmux" + std::to_string(++servers_) + ".sock") + "' -f /dev/null ";
    // tmux runs the command through SHELL, else the user's login shell
    // (nologin, for the unprivileged user).
    std::string env = "env -i PATH=\"$PATH\" HOME='" + dir_ + "' ZDOTDIR='" + path("zdot") +
                      "' SHELL=/bin/sh TERM=xterm INPUTRC=/dev/null ";
    output_of(dir_, env + tmux_ + "new-session -d -x 150 -y 40 \"" + shell_ + "\"");
    // The screen shows no trailing blanks.
    std::string screen = wait_for("qs$");
    if (screen.find("qs$") == std::string::npos)
      return "the shell did not start:\n" + screen;
    for (const auto &k : keys)
      output_of(dir_, tmux_ + "send-keys " + (k == "Tab" ? "Tab" : "-l '" + k + "'"));
    return wait_for(want);
  }

  std::string shell_; // the shell's command line

private:
  void stop_server()
  {
    if (!tmux_.empty())
      output_of(dir_, tmux_ + "kill-server");
    tmux_.clear();
  }

  std::string wait_for(const std::string &want)
  {
    return tmux_screen_showing(dir_, tmux_, want);
  }

  std::string tmux_; // the tmux command for the current server
  int servers_ = 0;
};

class BashInTerminal : public ShellInTerminal {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    if (!prepare("bash"))
      GTEST_SKIP() << "needs bash and tmux";
    write_file(path("rc"), common_rc() +
                               "source '" QS_SOURCE_DIR "/completions/qinstall.bash'\n"
                               "cd '" +
                               path("w") + "'\n");
    shell_ = "bash --noprofile --rcfile '" + path("rc") + "' -i";
  }
};

// zsh's completion system (compinit) with our directory first on fpath,
// as the directory a package puts it in is on Debian's.
class ZshInTerminal : public ShellInTerminal {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    if (!prepare("zsh"))
      GTEST_SKIP() << "needs zsh and tmux";
    make_dir(path("zdot"));
    // compinit -D: no dump file; -u: our directory is not root's.
    write_file(path("zdot/.zshrc"), common_rc() +
                                        "fpath=('" QS_SOURCE_DIR "/completions' $fpath)\n"
                                        "autoload -Uz compinit && compinit -u -D\n"
                                        "cd '" +
                                        path("w") + "'\n");
    // -d: none of the system's start-up files.
    shell_ = "zsh -d -i";
  }
};

TEST_F(ZshInTerminal, OptionsValuesAndDirectories)
{
  struct Case {
    std::vector<std::string> keys;
    std::string line; // what the command line then reads
  } cases[] = {
      {{"qinstall --back", "Tab", "X"}, "qs$ qinstall --backup=X"},
      {{"qinstall --backup=nu", "Tab", "X"}, "qs$ qinstall --backup=numbered X"},
      {{"qinstall --reflink=al", "Tab", "X"}, "qs$ qinstall --reflink=always X"},
      {{"qinstall --keep-b", "Tab", "X"}, "qs$ qinstall --keep-backups=X"},
      {{"qinstall --pairs-f", "Tab", "X"}, "qs$ qinstall --pairs-from=X"},
      {{"qinstall --target-directory=d", "Tab", "X"}, "qs$ qinstall --target-directory=dir1/X"},
      {{"qinstall --strip-program=qs-strip-t", "Tab", "X"},
       "qs$ qinstall --strip-program=qs-strip-tool X"},
      {{"qinstall -m 644 da", "Tab", "X"}, "qs$ qinstall -m 644 data1 X"},
      // After -d only directories.
      {{"qinstall -d d", "Tab", "X"}, "qs$ qinstall -d dir1/X"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys[0]);
    std::string screen = screen_after(c.keys, c.line + "\n");
    EXPECT_NE(screen.find(c.line + "\n"), std::string::npos) << screen;
  }
  // A second TAB lists the methods with their meanings.
  std::string list = screen_after({"qinstall --backup=", "Tab", "Tab"}, "make numbered backups");
  for (const char *method : {"none", "off", "simple", "never", "existing", "nil", "numbered"})
    EXPECT_NE(list.find(method), std::string::npos) << list;
  EXPECT_NE(list.find("make numbered backups"), std::string::npos) << list;
}

TEST_F(BashInTerminal, ValuesAfterEqualsSign)
{
  struct Case {
    std::vector<std::string> keys;
    std::string line; // what the command line then reads
  } cases[] = {
      {{"qinstall --backup=nu", "Tab", "X"}, "qs$ qinstall --backup=numbered X"},
      {{"qinstall --backup=ex", "Tab", "X"}, "qs$ qinstall --backup=existing X"},
      {{"qinstall --owner=roo", "Tab", "X"}, "qs$ qinstall --owner=root X"},
      {{"qinstall --group=roo", "Tab", "X"}, "qs$ qinstall --group=root X"},
      {{"qinstall --target-directory=d", "Tab", "X"}, "qs$ qinstall --target-directory=dir1/X"},
      {{"qinstall --strip-program=qs-strip-t", "Tab", "X"},
       "qs$ qinstall --strip-program=qs-strip-tool X"},
      // Options that take a value: no backslash before "=", no space after.
      {{"qinstall --gr", "Tab", "X"}, "qs$ qinstall --group=X"},
      {{"qinstall --ow", "Tab", "X"}, "qs$ qinstall --owner=X"},
      {{"qinstall --strip-p", "Tab", "X"}, "qs$ qinstall --strip-program=X"},
      {{"qinstall --su", "Tab", "X"}, "qs$ qinstall --suffix=X"},
      {{"qinstall --mo", "Tab", "X"}, "qs$ qinstall --mode=X"},
      {{"qinstall --ta", "Tab", "X"}, "qs$ qinstall --target-directory=X"},
      {{"qinstall --context=", "Tab", "X"}, "qs$ qinstall --context=X"},
      {{"qinstall --mode=", "Tab", "X"}, "qs$ qinstall --mode=X"},
      {{"qinstall --suffix=", "Tab", "X"}, "qs$ qinstall --suffix=X"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys[0]);
    std::string screen = screen_after(c.keys, c.line + "\n");
    EXPECT_NE(screen.find(c.line + "\n"), std::string::npos) << screen;
  }
  // A second TAB lists every method.
  std::string list = screen_after({"qinstall --backup=", "Tab", "Tab"}, "numbered");
  for (const char *method : {"none", "off", "simple", "never", "existing", "nil", "numbered"})
    EXPECT_NE(list.find(method), std::string::npos) << list;
}

TEST_F(BashInTerminal, CloneOptionValues)
{
  std::string line = "qs$ qinstall --reflink=always X";
  std::string screen = screen_after({"qinstall --reflink=alw", "Tab", "X"}, line + "\n");
  EXPECT_NE(screen.find(line + "\n"), std::string::npos) << screen;
  line = "qs$ qinstall --keep-backups=X";
  screen = screen_after({"qinstall --keep-b", "Tab", "X"}, line + "\n");
  EXPECT_NE(screen.find(line + "\n"), std::string::npos) << screen;
}

class FishCompletion : public TestDir {
protected:
  // What fish offers for the command line LINE.
  std::string complete(const std::string &line)
  {
    // fish keeps its settings and history under the XDG directories (HOME by
    // default): give it the test directory.
    return output_of(dir_, "XDG_CONFIG_HOME='" + dir_ + "/xdg/config' XDG_DATA_HOME='" + dir_ +
                               "/xdg/data' fish -c \"source '" QS_SOURCE_DIR
                               "/completions/qinstall.fish'; complete -C '" +
                               line + "'\"");
  }
};

TEST_F(FishCompletion, OptionsWordsAndDirectories)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  make_dir(path("dir1"));
  write_file(path("data1"), "");
  EXPECT_EQ(complete("qinstall --backup=nu"), "--backup=numbered\tMake numbered backups\n");
  EXPECT_EQ(complete("qinstall -t d"), "dir1/\tDirectory\n");
  EXPECT_EQ(complete("qinstall --no-t"), "--no-target-directory\tTreat DEST as a normal file\n");
  EXPECT_EQ(complete("qinstall --al"),
            "--all-or-nothing\tPut the files in place only if every operand succeeds\n");
  EXPECT_EQ(complete("qinstall --unp"),
            "--unprivileged\tChange no owner or group; record -o and -g instead\n");
  EXPECT_EQ(complete("qinstall --record-root=d"), "--record-root=dir1/\tDirectory\n");
  EXPECT_EQ(complete("qinstall --keep-debug=d"), "--keep-debug=dir1/\tDirectory\n");
  EXPECT_EQ(complete("qinstall --ze"), "--zero\tWith --pairs-from, names end with a NUL byte\n");
  EXPECT_EQ(complete("qinstall --record-digest=sha5"),
            "--record-digest=sha512\tWith --record or --finish-record, add the digest of each "
            "file\n");
  EXPECT_EQ(complete("qinstall --uninstall=da"), "--uninstall=data1\n");
}

// The backup method is only ever joined to --backup with "=" (a word after
// "--backup " is an operand), each method with its meaning.
TEST_F(FishCompletion, BackupMethodsOnlyAfterEqualsSign)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  make_dir(path("dir1"));
  write_file(path("data1"), "");
  EXPECT_EQ(complete("qinstall --backup d"), "data1\ndir1/\n");
  EXPECT_EQ(complete("qinstall --backup n"), "");
  EXPECT_EQ(complete("qinstall --backup="),
            "--backup=existing\tNumbered if numbered backups exist, simple otherwise\n"
            "--backup=never\tAlways make simple backups\n"
            "--backup=nil\tNumbered if numbered backups exist, simple otherwise\n"
            "--backup=none\tNever make backups (even if --backup is given)\n"
            "--backup=numbered\tMake numbered backups\n"
            "--backup=off\tNever make backups (even if --backup is given)\n"
            "--backup=simple\tAlways make simple backups\n"
            "--backup=t\tMake numbered backups\n");
  EXPECT_EQ(complete("qinstall --backup=si"), "--backup=simple\tAlways make simple backups\n");
}

TEST_F(FishCompletion, CloneAclAndBackupBoundOptions)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  EXPECT_EQ(complete("qinstall --reflink=al"),
            "--reflink=always\tClone the data where the file system can\n");
  EXPECT_EQ(complete("qinstall --inh"),
            "--inherit-acl\tKeep the entries the directory's default ACL gives a new file\n");
  EXPECT_EQ(complete("qinstall --keep-b"),
            "--keep-backups\tKeep only the N newest numbered backups\n");
}

TEST_F(FishCompletion, LinkKinds)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  EXPECT_EQ(complete("qinstall --link=a"),
            "--link=absolute\tMake each destination a link to its SOURCE instead of a copy\n");
}

TEST_F(FishCompletion, ImageOwnersPreviewAndProgress)
{
  if (system("command -v fish >/dev/null") != 0)
    GTEST_SKIP() << "fish is not installed";
  make_dir(path("etc"));
  EXPECT_EQ(complete("qinstall --ids-from=e"), "--ids-from=etc/\tDirectory\n");
  EXPECT_EQ(complete("qinstall --previ"),
            "--preview\tPrint what -v would print, and change nothing\n");
  EXPECT_EQ(complete("qinstall --prog"),
            "--progress\tShow a status line on standard error when it is a terminal\n");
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
