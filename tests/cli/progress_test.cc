// --progress: a status line on a terminal, erased before other output and
// at the end; nothing at all without a terminal.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qs::test {
namespace {

class Progress : public CliTest {
protected:
  void TearDown() override
  {
    if (!tmux_.empty())
      output_of(dir_, tmux_ + "kill-server");
    CliTest::TearDown();
  }

  // The screen of the pane once it shows WANT (or after five seconds).
  std::string wait_for(const std::string &want)
  {
    return tmux_screen_showing(dir_, tmux_, want);
  }

  std::string tmux_;
};

TEST_F(Progress, NothingWithoutATerminal)
{
  write_file(path("a"), "a");
  make_dir(path("out"));
  RunResult r = run_here({"--progress", "-v", "a", "missing", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'a' -> 'out/a'\n");
  EXPECT_EQ(r.err, "qinstall: cannot stat 'missing': No such file or directory\n");
}

// Whether SCREEN has LINE as a line of its own.
bool has_line(const std::string &screen, const std::string &line)
{
  for (const auto &l : lines_of(screen))
    if (l == line)
      return true;
  return false;
}

// The run reads two FIFOs among its sources, with -v. The line shows while
// the first one is being written; the -v lines and the diagnostic of the
// missing source come out whole on lines of their own; the end leaves no
// line behind.
TEST_F(Progress, StatusLineOnATerminal)
{
  if (system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  ASSERT_EQ(mkfifo(path("fifo1").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("fifo2").c_str(), 0600), 0);
  make_dir(path("out"));
  tmux_ = "tmux -S '" + path("tmux.sock") + "' -f /dev/null ";
  std::string env = "env -i PATH=\"$PATH\" HOME='" + dir_ + "' SHELL=/bin/sh TERM=xterm LC_ALL=C ";
  write_file(path("run.sh"), "cd '" + dir_ + "' || exit 1\n'" + qinstall_path() +
                                 "' --progress -v fifo1 missing fifo2 out\n"
                                 "echo status=$?\n"
                                 "sleep 60\n");
  output_of(dir_, env + tmux_ + "new-session -d -x 200 -y 20 \"sh '" + path("run.sh") + "'\"");

  // The -v line of the first FIFO has cleared the line drawn for it.
  std::string screen = wait_for("'fifo1' -> 'out/fifo1'");
  EXPECT_TRUE(has_line(screen, "'fifo1' -> 'out/fifo1'")) << screen;
  // Data a while later draw it again; the open FIFO holds the run there.
  int fd = open(path("fifo1").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, "one", 3), 3);
  screen = wait_for("written");
  EXPECT_TRUE(has_line(screen, "0/3 files, 3 B written: out/fifo1")) << screen;
  close(fd);

  std::string diagnostic =
      std::string(qinstall_path()) + ": cannot stat 'missing': No such file or directory";
  screen = wait_for("fifo2'");
  EXPECT_TRUE(has_line(screen, diagnostic)) << screen;
  EXPECT_TRUE(has_line(screen, "'fifo2' -> 'out/fifo2'")) << screen;

  output_of(dir_, "printf two > fifo2");
  screen = wait_for("status=");
  EXPECT_NE(
      screen.find("'fifo1' -> 'out/fifo1'\n" + diagnostic + "\n'fifo2' -> 'out/fifo2'\nstatus=1\n"),
      std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("written"), std::string::npos) << screen;
  EXPECT_EQ(read_file(path("out/fifo1")), "one");
  EXPECT_EQ(read_file(path("out/fifo2")), "two");
}

// The forms on a whole record, on a terminal (script's): the line counts
// the record's entries and names the one being looked at; a difference
// that --verify prints clears it first and stands on a line of its own;
// the line is erased at the end.
TEST_F(Progress, RunFormsOnATerminal)
{
  if (!have_program("script"))
    GTEST_SKIP() << "needs script (util-linux)";
  make_dir(path("stage"));
  write_file(path("stage/a"), "a", 0644);
  write_file(path("stage/b"), "b", 0644);
  write_file(path("rec"), "#mtree\n./a type=file mode=0644\n./b type=file mode=0600\n");
  for (const char *form : {"--verify=rec", "--uninstall=rec"}) {
    SCOPED_TRACE(form);
    int status;
    bool verify = std::string(form) == "--verify=rec";
    std::string raw =
        shell("LC_ALL=C script -q -e -c \"'" + std::string(qinstall_path()) + "' --progress " +
                  form + " --record-root=stage\" /dev/null" + " </dev/null",
              &status);
    EXPECT_EQ(status, 1) << raw;
    // --uninstall goes deepest first, so from the end.
    EXPECT_EQ(raw.rfind(verify ? "\r0/2 files, 0 B written: ./a\033[K"
                               : "\r0/2 files, 0 B written: ./b\033[K",
                        0),
              0U)
        << raw;
    const std::string line = verify ? "\r\033[K'./b': mode 0644, recorded 0600\r\n"
                                    : "\r\033[K" + std::string(qinstall_path()) +
                                          ": keeping './b': changed since it was installed\r\n";
    EXPECT_NE(raw.find(line), std::string::npos) << raw;
    size_t last = raw.rfind("written: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(raw.find("\r\033[K", last), std::string::npos) << raw;
  }
  // Nothing removed by the first; ./a by the second.
  EXPECT_EQ(entries_of(path("stage")), std::vector<std::string>{"b"});
}

// A run that a signal ends erases the status line it drew: here while it
// waits for the data of a FIFO.
TEST_F(Progress, SignalErasesTheLine)
{
  if (!have_program("script"))
    GTEST_SKIP() << "needs script (util-linux)";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  int status;
  std::string raw =
      shell("cd '" + dir_ + "' && LC_ALL=C script -q -e -c \"(printf abc; sleep 1) >fifo & '" +
                std::string(qinstall_path()) +
                "' --progress fifo dst & sleep 0.5; "
                "kill -TERM \\$!; wait \\$!\" /dev/null </dev/null",
            &status);
  size_t last = raw.rfind("written: ");
  ASSERT_NE(last, std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\033[K", last), std::string::npos) << raw;
}

// A list of 200 pairs into seven directories made by -D, and a missing
// source among them; with the lines of -v and the diagnostic that a run
// of it prints, sorted.
class ProgressJobs : public Progress {
protected:
  void SetUp() override
  {
    Progress::SetUp();
    make_dir(path("src"));
    std::string list;
    for (int i = 1; i <= 200; i++) {
      std::string name = "f" + std::to_string(i);
      std::string to = "out/d" + std::to_string(i % 7) + "/" + name;
      write_file(path("src/" + name), std::string(100 + i, 'x'));
      list += "src/" + name + "\n" + to + "\n";
      want_.push_back("'src/" + name + "' -> '" + to + "'");
      if (i == 100)
        list += "src/missing\nout/x\n";
    }
    write_file(path("list"), list);
  }

  // The lines, sorted, with PROGRAM as the run's name.
  std::vector<std::string> want(const std::string &program) const
  {
    std::vector<std::string> r = want_;
    r.push_back(program + ": creating directory 'out'");
    for (int d = 0; d < 7; d++)
      r.push_back(program + ": creating directory 'out/d" + std::to_string(d) + "'");
    std::sort(r.begin(), r.end());
    return r;
  }

  std::vector<std::string> want_;
};

TEST_F(ProgressJobs, NothingWithoutATerminal)
{
  RunResult r = run_here({"--progress", "-v", "-D", "--pairs-from=list", "--jobs=4"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> out = lines_of(r.out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, want("qinstall"));
  EXPECT_EQ(r.err, "qinstall: cannot stat 'src/missing': No such file or directory\n");
}

// The workers' -v lines and diagnostic reach the terminal through the
// first process, each whole on a line of its own, never inside the
// status line, which is drawn by that process alone and gone at the end.
TEST_F(ProgressJobs, StatusLineOnATerminal)
{
  if (!have_program("script"))
    GTEST_SKIP() << "needs script (util-linux)";
  int status;
  std::string raw =
      shell("LC_ALL=C script -q -e -c \"'" + std::string(qinstall_path()) +
                "' --progress -v -D --pairs-from=list --jobs=4\" /dev/null" + " </dev/null",
            &status);
  EXPECT_EQ(status, 1) << raw;
  std::vector<std::string> want = this->want(qinstall_path());
  want.push_back(std::string(qinstall_path()) +
                 ": cannot stat 'src/missing': No such file or directory");
  std::sort(want.begin(), want.end());

  // The output is lines ("\r\n") of whole lines of the run, each after
  // the status line drawn ("\rTEXT\033[K") and cleared ("\r\033[K") any
  // number of times, and the end leaves the line cleared.
  std::vector<std::string> got;
  size_t drawn = 0;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? raw.size() : end + 2;
    bool shown = false;
    while (line.starts_with("\r")) {
      size_t k = line.find("\033[K");
      ASSERT_NE(k, std::string::npos) << line;
      std::string text = line.substr(1, k - 1);
      EXPECT_TRUE(text.empty() || text.find(" files, ") != std::string::npos) << text;
      shown = !text.empty();
      drawn += shown;
      line.erase(0, k + 3);
    }
    EXPECT_FALSE(shown) << "a line inside the status line: " << line;
    if (end == std::string::npos)
      EXPECT_EQ(line, "") << "left at the end";
    else
      got.push_back(line);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << raw;
  EXPECT_GE(drawn, 1U) << raw;
  EXPECT_EQ(entries_of(path("out")).size(), 7U);
}

} // namespace
} // namespace qs::test
