// --keep-debug: debug information kept in a debug file when stripping.
#include "cli_test.h"

#include "debuginfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

// Whether PROGRAM is found along PATH.
bool have(const std::string &program)
{
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The build ID of the ELF file NAME, as this program reads it.
std::string build_id_of(const std::string &name)
{
  std::string id;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fd_build_id(fd, &id);
    close(fd);
  }
  return id;
}

// The canonical form of the existing NAME (no symbolic link, ".", "..").
std::string canonical(const std::string &name)
{
  char *c = realpath(name.c_str(), nullptr);
  std::string out = c != nullptr ? c : "";
  free(c);
  return out;
}

// TEXT with the descriptor numbers of /proc/self/fd/N names replaced by N.
std::string fd_names_hidden(std::string text)
{
  const std::string fd_dir = "/proc/self/fd/";
  for (size_t at = 0; (at = text.find(fd_dir, at)) != std::string::npos;) {
    at += fd_dir.size();
    size_t digits = text.find_first_not_of("0123456789", at);
    text.replace(at, digits - at, "N");
  }
  return text;
}

class KeepDebug : public CliTest {
protected:
  // A shell script NAME in tools/ of the test directory.
  std::string tool(const std::string &name, const std::string &body)
  {
    make_tools_dir();
    std::string p = path("tools/" + name);
    write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
  }

  void make_tools_dir()
  {
    if (!exists(path("tools")))
      make_dir(path("tools"));
  }

  // Stand-ins for strip and objcopy that show the order of the steps: the
  // debug file gets the unstripped copy, "stripped" and "linked" are
  // appended to the copy in turn. Every objcopy call is logged.
  void fake_tools(const std::string &prefix)
  {
    tool(prefix + "strip", "echo stripped >> \"$1\"");
    tool(prefix + "objcopy", "echo \"$@\" >> " + path("log") +
                                 "\n"
                                 "case $1 in\n"
                                 "  --only-keep-debug) cat \"$2\" > \"$3\" ;;\n"
                                 "  --add-gnu-debuglink=*) echo linked >> \"$2\" ;;\n"
                                 "esac");
  }
};

// With a real compiler, strip, objcopy and debugger: the installed program
// is stripped, and the debugger finds its source lines through the debug
// file under the build-ID directory.
TEST_F(KeepDebug, RealToolchain)
{
  for (const char *p : {"gcc", "gdb", "readelf", "objcopy", "strip"})
    if (!have(p))
      GTEST_SKIP() << p << " is not installed";
  write_file(path("prog.c"), "#include <stdio.h>\n"
                             "int main(void)\n"
                             "{\n"
                             "  puts(\"hello\");\n"
                             "  return 0;\n"
                             "}\n");
  ASSERT_EQ(system(("cd " + dir_ + " && gcc -g -o prog prog.c").c_str()), 0);
  std::string readelf_id = output_of(dir_, "readelf -n " + path("prog"));
  std::string id = build_id_of(path("prog"));
  ASSERT_GE(id.size(), 4u);
  ASSERT_NE(readelf_id.find("Build ID: " + id + "\n"), std::string::npos) << readelf_id;

  for (int round = 0; round < 2; round++) { // the second replaces the first's files
    RunResult r = run_here({"-s", "--keep-debug=dbg", "-D", "-m", "750", "prog", "bin/prog"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  std::string debug = "dbg/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  EXPECT_EQ(mode_of(path(debug)), 0644u);
  for (const char *d : {"dbg", "dbg/.build-id"})
    EXPECT_EQ(mode_of(path(d)), 0755u) << d;
  EXPECT_EQ(mode_of(path("dbg/.build-id/" + id.substr(0, 2))), 0755u);

  // The attributes reach the program as objcopy left it.
  EXPECT_EQ(mode_of(path("bin/prog")), 0750u);
  std::string sections = output_of(dir_, "readelf -S -W " + path("bin/prog"));
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << sections;
  EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos) << sections;
  EXPECT_NE(output_of(dir_, "readelf -S -W " + path(debug)).find(".debug_info"), std::string::npos);

  // gdb reads the program named on its command line before any -ex command,
  // so the program is loaded after the directory is set.
  std::string gdb = output_of(dir_, "gdb -nx -batch -ex 'set debug-file-directory dbg' "
                                    "-ex 'file bin/prog' -ex 'info line main'");
  EXPECT_NE(gdb.find("Line 3 of \"prog.c\""), std::string::npos) << gdb;
}

// A program without a build ID: its debug file lies under the directory
// given followed by the installed program's canonical directory, where the
// debugger looks for the file its debug link names; with a record root,
// the part of that directory below the root.
TEST_F(KeepDebug, WithoutBuildIdUnderTheProgramsDirectory)
{
  for (const char *p : {"gcc", "gdb", "readelf", "objcopy", "strip"})
    if (!have(p))
      GTEST_SKIP() << p << " is not installed";
  write_file(path("prog.c"), "int main(void)\n"
                             "{\n"
                             "  return 0;\n"
                             "}\n");
  ASSERT_EQ(system(("cd " + dir_ + " && gcc -g -Wl,--build-id=none -o prog prog.c").c_str()), 0);
  ASSERT_EQ(build_id_of(path("prog")), "");
  std::string canon = canonical(dir_);

  // The directory reached through a symbolic link is named as it really is.
  make_dir(path("real"));
  ASSERT_EQ(symlink("real", path("bin").c_str()), 0);
  RunResult r = run_here({"-s", "--keep-debug=dbg", "prog", "bin/prog"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string debug = "dbg" + canon + "/real/prog.debug";
  EXPECT_EQ(mode_of(path(debug)), 0644u);
  EXPECT_NE(output_of(dir_, "readelf -S -W " + path(debug)).find(".debug_info"), std::string::npos);
  EXPECT_NE(output_of(dir_, "readelf -p .gnu_debuglink " + path("real/prog")).find("prog.debug"),
            std::string::npos);
  // Each directory made on the way has mode 0755.
  for (size_t at = 0; (at = debug.find('/', at + 1)) != std::string::npos;)
    EXPECT_EQ(mode_of(path(debug.substr(0, at))), 0755u) << debug.substr(0, at);
  std::string gdb = output_of(dir_, "gdb -nx -batch -ex 'set debug-file-directory dbg' "
                                    "-ex 'file bin/prog' -ex 'info line main'");
  EXPECT_NE(gdb.find("Line 2 of \"prog.c\""), std::string::npos) << gdb;

  // Below a record root, the directory's part below the root.
  make_dir(path("stage"));
  r = run_here({"-s", "--keep-debug=stage/usr/lib/debug", "--record=rec", "--record-root=stage",
                "-D", "prog", "stage/usr/bin/prog"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("stage/usr/lib/debug/usr/bin/prog.debug")), 0644u);
  EXPECT_NE(read_file(path("rec")).find("\n./usr/lib/debug/usr/bin/prog.debug type=file "),
            std::string::npos)
      << read_file(path("rec"));
  // The debugger finds it with the root as its system root.
  gdb = output_of(dir_, "gdb -nx -batch -ex 'set sysroot " + canon +
                            "/stage' -ex 'set debug-file-directory stage/usr/lib/debug' "
                            "-ex 'file stage/usr/bin/prog' -ex 'info line main'");
  EXPECT_NE(gdb.find("Line 2 of \"prog.c\""), std::string::npos) << gdb;
}

// A cross strip program's objcopy is the one of the same name; both are run
// with "./" before a name that begins with "-".
TEST_F(KeepDebug, CrossNamedStripUsesTheMatchingObjcopy)
{
  for (const char *p : {"readelf", "objcopy", "strip"})
    if (!have(p))
      GTEST_SKIP() << p << " is not installed";
  // Only we can write the directory: the programs get the names as given.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  make_tools_dir();
  ASSERT_EQ(symlink(output_of(dir_, "command -v strip | tr -d '\\n'").c_str(),
                    path("tools/x-strip").c_str()),
            0);
  tool("x-objcopy", "echo \"$@\" >> " + path("log") + "\nexec objcopy \"$@\"");
  // This test's own binary: an ELF file with a build ID and debug
  // information.
  std::string id = build_id_of(qinstall_path());
  ASSERT_FALSE(id.empty());
  RunResult r = run_here(
      {"-s", "--strip-program=tools/x-strip", "--keep-debug=dbg", "--", qinstall_path(), "-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string debug = "dbg/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  std::string log = read_file(path("log"));
  EXPECT_EQ(log.rfind("--only-keep-debug ./-x /proc/self/fd/", 0), 0u) << log;
  EXPECT_NE(log.find("\n--add-gnu-debuglink=" + debug + " ./-x\n"), std::string::npos) << log;
  EXPECT_EQ(output_of(dir_, "readelf -S -W " + path("-x")).find(".debug_info"), std::string::npos);
  EXPECT_EQ(mode_of(path(debug)), 0644u);
}

// The steps in order, with stand-ins for the tools: the debug information
// is taken before stripping and linked after it; an old debug file is
// replaced, a symbolic link in its place is not followed.
TEST_F(KeepDebug, StepsAndTheDebugFile)
{
  // Only we can write the directory: the programs get the names as given.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fake_tools("my");
  write_file(path("src"), "data\n");
  // Without a build ID, the debug file lies below the copy's directory.
  std::string below = "dbg" + canonical(dir_);
  for (size_t at = 0; at != std::string::npos;) {
    at = below.find('/', at + 1);
    mkdir(path(below.substr(0, at)).c_str(), 0755);
  }
  write_file(path(below + "/first.debug"), "old", 0600);
  write_file(path("victim"), "victim");
  ASSERT_EQ(symlink(path("victim").c_str(), path(below + "/second.debug").c_str()), 0);

  for (const char *dest : {"first", "second"}) {
    RunResult r = run_here(
        {"-s", "--strip-program=tools/mystrip", "--keep-debug=dbg", "-m", "600", "src", dest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path(dest)), "data\nstripped\nlinked\n");
    EXPECT_EQ(mode_of(path(dest)), 0600u);
    std::string debug = below + "/" + dest + ".debug";
    EXPECT_TRUE(S_ISREG(lstat_of(path(debug)).st_mode)) << debug;
    EXPECT_EQ(read_file(path(debug)), "data\n");
    EXPECT_EQ(mode_of(path(debug)), 0644u);
  }
  EXPECT_EQ(read_file(path("victim")), "victim");
  EXPECT_EQ(fd_names_hidden(read_file(path("log"))),
            "--only-keep-debug first /proc/self/fd/N\n"
            "--add-gnu-debuglink=" +
                below +
                "/first.debug first\n"
                "--only-keep-debug second /proc/self/fd/N\n"
                "--add-gnu-debuglink=" +
                below + "/second.debug second\n");
}

// A failing objcopy is a failed strip: the message, the copy removed (with
// the debug file), status 1, and the run goes on.
TEST_F(KeepDebug, FailuresAreFailedStrips)
{
  write_file(path("src"), "data\n");
  make_dir(path("out"));
  tool("badstrip", "exit 0");
  tool("badobjcopy", "exit 1");
  tool("linkstrip", "exit 0");
  tool("linkobjcopy", "case $1 in --only-keep-debug) cat \"$2\" > \"$3\" ;; *) exit 2 ;; esac");
  tool("lonestrip", "exit 0");
  fake_tools("good");
  struct Case {
    const char *strip;
    std::string err;
  } cases[] = {
      {"badstrip", "qinstall: tools/badobjcopy process terminated abnormally\n"},
      {"linkstrip", "qinstall: tools/linkobjcopy process terminated abnormally\n"},
      {"lonestrip", "qinstall: cannot run tools/loneobjcopy: No such file or directory\n"
                    "qinstall: tools/loneobjcopy process terminated abnormally\n"},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(
        {"-s", std::string("--strip-program=tools/") + c.strip, "--keep-debug=dbg", "src", "out"});
    EXPECT_EQ(r.status, 1) << c.strip;
    EXPECT_EQ(r.err, c.err) << c.strip;
    EXPECT_FALSE(exists(path("out/src"))) << c.strip;
    EXPECT_FALSE(exists(path("dbg" + canonical(dir_) + "/out/src.debug"))) << c.strip;
  }

  // A debug directory that cannot be made: the message names the
  // component that failed.
  write_file(path("file"), "");
  RunResult r =
      run_here({"-s", "--strip-program=tools/goodstrip", "--keep-debug=file/dbg", "src", "out/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'file': Not a directory\n");
  EXPECT_FALSE(exists(path("out/f")));
}

// Below the directory given, the build-ID directories are never reached
// through a symbolic link.
TEST_F(KeepDebug, NoSymbolicLinkBelowTheDirectory)
{
  fake_tools("");
  std::string id = build_id_of(qinstall_path());
  ASSERT_FALSE(id.empty());
  make_dir(path("dbg"));
  make_dir(path("elsewhere"));
  ASSERT_EQ(symlink("../elsewhere", path("dbg/.build-id").c_str()), 0);
  // The directory given may itself be a symbolic link.
  ASSERT_EQ(symlink("dbg", path("dbglink").c_str()), 0);
  RunResult r = run_here(
      {"-s", "--strip-program=tools/strip", "--keep-debug=dbglink", qinstall_path(), "prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'dbglink/.build-id': Not a directory\n");
  EXPECT_FALSE(exists(path("prog")));
  EXPECT_FALSE(exists(path("elsewhere/" + id.substr(0, 2))));
}

// --record lists the debug file with the copy; a debug file outside the
// record root fails the operand as a copy there would.
TEST_F(KeepDebug, RecordedWithTheCopy)
{
  fake_tools("");
  write_file(path("src"), "data\n");
  make_dir(path("stage"));
  RunResult r = run_here({"-s", "--strip-program=tools/strip", "--keep-debug=stage/dbg",
                          "--record=rec", "--record-root=stage", "src", "stage/prog"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string rec = read_file(path("rec"));
  EXPECT_NE(rec.find("\n./dbg/prog.debug type=file "), std::string::npos) << rec;
  EXPECT_NE(rec.find("\n./prog type=file "), std::string::npos) << rec;

  r = run_here({"-s", "--strip-program=tools/strip", "--keep-debug=dbg", "--record=rec",
                "--record-root=stage", "src", "stage/other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: 'dbg/other.debug' is outside the record root 'stage'\n");
  EXPECT_FALSE(exists(path("stage/other")));
  EXPECT_FALSE(exists(path("dbg/other.debug")));
  EXPECT_EQ(read_file(path("rec")), rec);
}

// Without -s the option is ignored with a warning.
TEST_F(KeepDebug, IgnoredWithoutStrip)
{
  write_file(path("src"), "data");
  RunResult r = run_here({"--keep-debug=dbg", "src", "dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qinstall: WARNING: ignoring --keep-debug option as -s option was not "
                   "specified\n");
  EXPECT_EQ(read_file(path("dest")), "data");
  EXPECT_FALSE(exists(path("dbg")));
}

// An empty directory name is refused before anything is done, with -s or
// without.
TEST_F(KeepDebug, EmptyDirectoryRefused)
{
  write_file(path("src"), "data");
  for (bool strip : {true, false}) {
    std::vector<std::string> args = {"--keep-debug=", "-D", "src", "sub/dest"};
    if (strip)
      args.insert(args.begin(), "-s");
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << strip;
    EXPECT_EQ(r.err, "qinstall: empty directory name for --keep-debug\n"
                     "Try 'qinstall --help' for more information.\n")
        << strip;
    EXPECT_FALSE(exists(path("sub"))) << strip;
  }
}

} // namespace
} // namespace qs::test
