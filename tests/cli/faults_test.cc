// Fault injection: each main scenario is traced once, then run again once per
// system call occurrence with that one call failing (strace's inject). Every
// outcome is judged: no crash or hang; status 0 only with a complete, correct
// result; a failure with at least one diagnostic; the source untouched; an old
// destination kept (at its name or a backup name) when backups are on; with
// --atomic or --all-or-nothing, every old destination exactly as it was; no
// stray files (temporary names included). The outcomes that the program's documented behaviour
// allows in spite of these rules are in the allow-list below, each with its reason.
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

// One system call made by the program itself (after start-up), as seen in
// the clean trace: its name, its ordinal among the calls of that name in the
// main process (strace's when=N), and the traced line.
struct Occurrence {
  std::string name;
  int ordinal;
  std::string line;
  // What the call works on: "source" (a source opened for copying), "dest"
  // (the destination being written), "stdin", "stdout", "stderr", or "".
  std::string role;
};

// The kinds of wrong outcome a run can show.
enum class Fault {
  crash,            // killed by a signal, or hung
  silent_failure,   // non-zero status without any diagnostic
  wrong_success,    // status 0, but the result is not complete and correct
  source_changed,   // the source's content or mode changed
  old_content_lost, // with backups: the old destination is nowhere
  old_dest_gone,    // without backups: the old destination was removed, no new one
  partial_dest,     // a failed run left a destination that is not a full copy
  stray_file,       // a file that the run had no business making
  unreported,       // a failure that must fail the run went by without its message
  old_dest_changed, // with safe replacement: a failed run did not leave the old state
  misplaced,        // a later operand was not made where it belongs, nor reported
};

const char *fault_name(Fault f)
{
  switch (f) {
  case Fault::crash:
    return "crash";
  case Fault::silent_failure:
    return "silent failure";
  case Fault::wrong_success:
    return "success with a wrong result";
  case Fault::source_changed:
    return "source changed";
  case Fault::old_content_lost:
    return "old content lost";
  case Fault::old_dest_gone:
    return "old destination gone";
  case Fault::partial_dest:
    return "partial destination";
  case Fault::stray_file:
    return "stray file";
  case Fault::unreported:
    return "failure not reported as it must be";
  case Fault::old_dest_changed:
    return "old destination not kept";
  case Fault::misplaced:
    return "operand not made where it belongs";
  }
  return "?";
}

// Outcomes that are wrong by the rules above but are what the program is
// meant to do. An entry matches a fault of its kind when the scenario name
// (empty: any), the injected call's traced line (prefix; empty: any), the
// injected error (empty: any) and a part of the run's standard error (empty:
// any) match.
struct Allowed {
  Fault fault;
  const char *scenario;
  const char *line_prefix;
  const char *error;
  const char *reason;
  const char *stderr_part = "";
};

const Allowed allowed[] = {
    {Fault::partial_dest, "", "", "",
     "a content copy that fails without backups leaves the destination as far as it was "
     "written, with mode 0600; the old file was removed before the copy began"},
    {Fault::old_dest_gone, "", "", "",
     "without backups the old destination is removed before the new one is created; when "
     "the creation then fails, nothing is at the destination name"},
    {Fault::wrong_success, "preserve", "utimensat(", "",
     "under -p a failure to set the copy's times is reported (\"preserving times for\") "
     "but the copy still counts as successful"},
    {Fault::unreported, "directories", "mkdir(\"c\"", "",
     "when the final directory of -d cannot be made for a reason other than ENOENT, the "
     "owner-and-mode step still runs and its own failure is what is reported: \"cannot "
     "change permissions of 'a/b/c': No such file or directory\", status 1"},
    {Fault::silent_failure, "", "close(2)", "",
     "standard error that cannot be closed at exit gives status 1 without a message: "
     "there is nowhere left to write one"},
    {Fault::old_dest_changed, "", "close(0)", "",
     "the standard streams are closed at exit, when every file is in place: a failure "
     "there gives status 1 but cannot undo the installation"},
    {Fault::old_dest_changed, "", "close(1)", "", "as for close(0)"},
    {Fault::old_dest_changed, "", "close(2)", "", "as for close(0)"},
    {Fault::old_dest_changed, "all-or-nothing", "write(1,", "",
     "the -v lines of --all-or-nothing are written once every file is in place; a failed "
     "write is reported at exit (\"write error\") and cannot undo the installation"},
    {Fault::old_dest_changed, "atomic-sync-strip", "", "",
     "--sync syncs the directory after the rename that put the file in place: when that "
     "fails (or the directory cannot be opened for it), the failure is reported with status "
     "1 and the new file stays",
     "failed to sync '.'"},
    {Fault::stray_file, "atomic-sync-strip", "wait4(", "",
     "when waiting for the strip program fails, the program may still be running and "
     "write its output after the copy was removed; the failure has been reported"},
    {Fault::old_dest_changed, "all-or-nothing", "unlink(\"into/.", "",
     "once every file is in place, a hidden link to a replaced file that cannot be removed "
     "is reported by its name (\"cannot remove\"), status 1; the installation stays"},
    {Fault::stray_file, "all-or-nothing", "unlink(\"into/.", "", "as above: the hidden link stays"},
    {Fault::old_dest_changed, "atomic", "unlink(\".dst.", "",
     "the new file is in place (its name exchanged with the old one's) when the old file "
     "cannot be removed from the temporary name: that is reported (\"cannot remove\"), "
     "status 1, and the old file stays there"},
    {Fault::stray_file, "atomic", "unlink(\".dst.", "", "as above: the old file stays hidden"},
    {Fault::old_dest_changed, "atomic-sync-strip", "unlink(\".dst.", "", "as for atomic"},
    {Fault::stray_file, "atomic-sync-strip", "unlink(\".dst.", "", "as for atomic"},
    {Fault::stray_file, "", "", "",
     "the private directory that held the copy during the strip program, when it cannot be "
     "emptied or removed afterwards, is reported by its name (\"cannot remove\"), status 1",
     "cannot remove './.dst."},
};

// Failures that the program must turn into status 1 with their message:
// call name, role of what it works on (empty: any), injected error (empty:
// any), a part of the traced line (empty: any), and a part of the message.
struct Required {
  const char *name;
  const char *role;
  const char *error;
  const char *message;
  const char *line_part = "";
};

const Required required[] = {
    {"openat", "source", "", "cannot open"},
    {"openat", "dest", "", "cannot create regular file"},
    {"read", "source", "EIO", "error reading"},
    {"write", "dest", "ENOSPC", "error writing"},
    // The copy's own permission step (0600), and the final mode (0755 by
    // default) on the same descriptor where the copy keeps it open.
    {"fchmod", "dest", "", "setting permissions for", ", 0600)"},
    {"fchmod", "dest", "", "cannot change permissions of", ", 0755)"},
    {"close", "dest", "", "failed to close"},
    {"close", "source", "", "failed to close"},
    {"close", "stdin", "", "error closing file"},
    {"close", "stdout", "", "write error"},
    {"renameat2", "", "EACCES", "cannot backup", "RENAME_NOREPLACE"},
    {"unlink", "", "", "cannot remove"},
    {"mkdir", "", "", "cannot create directory"},
    {"chmod", "", "", "cannot change permissions of"},
    {"clone", "", "", "fork system call failed", "SIGCHLD"}, // a fork, not a thread
    {"wait4", "", "", "waiting for strip"},
    {"rename", "", "", "cannot replace"},
    {"renameat2", "", "EACCES", "cannot replace", "RENAME_EXCHANGE"},
    {"fsync", "", "", "failed to sync"},
};

// One scenario: the files it starts from, the command, and what a correct
// result is.
struct Scenario {
  std::string name;
  std::vector<std::string> args;
  std::function<void(const std::string &dir)> setup;
  // Problems with a result that the run reported as successful.
  std::function<std::vector<std::string>(const std::string &dir, const RunResult &r)> check_success;
  // Whether NAME (relative) may exist after any run.
  std::function<bool(const std::string &rel)> may_exist;
  std::vector<std::string> sources;      // must be unchanged after every run
  std::string dest;                      // the destination replaced (empty: none)
  bool backups = false;                  // old content must survive somewhere
  std::vector<std::string> old_contents; // contents that existed before the run
  bool starts_children = false;          // injections also hit the child processes
  bool compares_only = false;            // its clean run reads files only to compare
  // Problems with the result of a failed run (null: no rule beyond the
  // above). Safe replacement promises the old state after every failure.
  std::function<std::vector<std::string>(const std::string &dir, const RunResult &r)>
      check_failure = nullptr;
  // The kind of fault that a problem found by check_failure is.
  Fault failure_fault = Fault::old_dest_changed;
};

std::string pattern(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  unsigned v = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    v = v * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (v >> 16) % 26);
  }
  return s;
}

// Reads the whole of NAME (not through a symbolic link) into OUT; false when
// it cannot be read.
bool slurp(const std::string &name, std::string &out)
{
  out.clear();
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, n);
  close(fd);
  return n == 0;
}

// Every name below DIR, relative to it.
void list_tree(const std::string &dir, const std::string &prefix, std::vector<std::string> &out)
{
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..")
      continue;
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    out.push_back(rel);
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      list_tree(dir + "/" + n, rel, out);
  }
  closedir(d);
}

bool is_numbered_backup(const std::string &rel, const std::string &dest)
{
  if (rel.size() < dest.size() + 4 || rel.compare(0, dest.size() + 2, dest + ".~") != 0 ||
      rel.back() != '~')
    return false;
  std::string digits = rel.substr(dest.size() + 2, rel.size() - dest.size() - 3);
  return !digits.empty() && digits[0] != '0' &&
         digits.find_first_not_of("0123456789") == std::string::npos;
}

// A regular file REL in DIR with exactly CONTENT and MODE.
void expect_file(std::vector<std::string> &problems, const std::string &dir, const std::string &rel,
                 const std::string &content, mode_t mode = 0755)
{
  std::string got;
  struct stat st;
  if (lstat((dir + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problems.push_back(rel + " is missing or not a regular file");
    return;
  }
  if (!slurp(dir + "/" + rel, got) || got != content)
    problems.push_back(rel + " has " + std::to_string(got.size()) + " bytes, not the " +
                       std::to_string(content.size()) + " expected (or other bytes)");
  if ((st.st_mode & 07777) != mode) {
    char buf[64];
    snprintf(buf, sizeof buf, " has mode %04o, not %04o", st.st_mode & 07777, mode);
    problems.push_back(rel + buf);
  }
}

void expect_dir(std::vector<std::string> &problems, const std::string &dir, const std::string &rel)
{
  struct stat st;
  if (lstat((dir + "/" + rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    problems.push_back(rel + " is not a directory");
  else if ((st.st_mode & 07777) != 0755)
    problems.push_back(rel + " does not have mode 0755");
}

const std::string src_data = pattern(200000, 1); // several reads and writes
const std::string old_data = "old destination\n";
const std::string older_data = "older backup\n";
const struct timespec src_times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};

std::set<std::string> names(std::initializer_list<const char *> l)
{
  return std::set<std::string>(l.begin(), l.end());
}

std::vector<Scenario> scenarios()
{
  std::vector<Scenario> v;
  auto only = [](std::set<std::string> ok) {
    return [ok](const std::string &rel) { return ok.count(rel) != 0; };
  };
  auto plain_success = [](std::string dst) {
    return [dst](const std::string &dir, const RunResult &) {
      std::vector<std::string> p;
      expect_file(p, dir, dst, src_data);
      return p;
    };
  };

  v.push_back({"replace",
               {"src", "dst"},
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 write_file(d + "/dst", old_data, 0644);
               },
               plain_success("dst"),
               only(names({"src", "dst"})),
               {"src"},
               "dst",
               false,
               {old_data}});

  v.push_back({"numbered",
               {"--backup=numbered", "src", "dst"}, // v[1]
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 write_file(d + "/dst", old_data, 0644);
                 write_file(d + "/dst.~1~", older_data, 0644);
               },
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 expect_file(p, dir, "dst", src_data);
                 expect_file(p, dir, "dst.~1~", older_data, 0644);
                 expect_file(p, dir, "dst.~2~", old_data, 0644);
                 return p;
               },
               [](const std::string &rel) {
                 return rel == "src" || rel == "dst" || is_numbered_backup(rel, "dst");
               },
               {"src"},
               "dst",
               true,
               {old_data, older_data}});

  v.push_back({"parents",
               {"-D", "src", "a/b/c/dst"},
               [](const std::string &d) { write_file(d + "/src", src_data, 0644); },
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 for (const char *a : {"a", "a/b", "a/b/c"})
                   expect_dir(p, dir, a);
                 expect_file(p, dir, "a/b/c/dst", src_data);
                 return p;
               },
               only(names({"src", "a", "a/b", "a/b/c", "a/b/c/dst"})),
               {"src"},
               "",
               false,
               {}});

  v.push_back({"directories",
               {"-d", "a/b/c"},
               [](const std::string &) {},
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 for (const char *a : {"a", "a/b", "a/b/c"})
                   expect_dir(p, dir, a);
                 return p;
               },
               only(names({"a", "a/b", "a/b/c"})),
               {},
               "",
               false,
               {}});

  // Two operands: whatever fails while the first is made, the second is made
  // relative to the starting directory, or its own failure is reported.
  Scenario two{"directories-two",
               {"-d", "a/b/c", "x/y"},
               [](const std::string &) {},
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 for (const char *a : {"a", "a/b", "a/b/c", "x", "x/y"})
                   expect_dir(p, dir, a);
                 return p;
               },
               only(names({"a", "a/b", "a/b/c", "x", "x/y"})),
               {},
               "",
               false,
               {}};
  two.check_failure = [](const std::string &dir, const RunResult &r) {
    std::vector<std::string> p;
    if (r.err.find("'x") == std::string::npos)
      expect_dir(p, dir, "x/y");
    struct stat st;
    for (const char *wrong : {"a/x", "a/b/x", "a/b/c/x"})
      if (lstat((dir + "/" + wrong).c_str(), &st) == 0)
        p.push_back(std::string(wrong) + " was made");
    return p;
  };
  two.failure_fault = Fault::misplaced;
  v.push_back(two);

  v.push_back({"compare",
               {"-C", "src", "dst"},
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 write_file(d + "/dst", src_data, 0755);
               },
               plain_success("dst"),
               only(names({"src", "dst"})),
               {"src"},
               "dst",
               false,
               {src_data},
               false,
               true});

  v.push_back({"strip",
               {"-s", "--strip-program=./fakestrip", "src", "dst"},
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 write_file(d + "/fakestrip", "#!/bin/sh\nprintf 'stripped\\n' > \"$1\"\n", 0755);
               },
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 expect_file(p, dir, "dst", "stripped\n");
                 return p;
               },
               only(names({"src", "dst", "fakestrip"})),
               {"src", "fakestrip"},
               "",
               false,
               {},
               true});

  v.push_back({"preserve",
               {"-p", "src", "dst"},
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 utimensat(AT_FDCWD, (d + "/src").c_str(), src_times, 0);
               },
               [](const std::string &dir, const RunResult &) {
                 std::vector<std::string> p;
                 // The times first: reading the copy may change its access time.
                 struct stat st;
                 bool there = lstat((dir + "/dst").c_str(), &st) == 0;
                 expect_file(p, dir, "dst", src_data);
                 if (there && (st.st_mtim.tv_sec != src_times[1].tv_sec ||
                               st.st_mtim.tv_nsec != src_times[1].tv_nsec ||
                               st.st_atim.tv_sec != src_times[0].tv_sec ||
                               st.st_atim.tv_nsec != src_times[0].tv_nsec))
                   p.push_back("dst does not have the source's times");
                 return p;
               },
               only(names({"src", "dst"})),
               {"src"},
               "",
               false,
               {}});

  // Three sources of different sizes, one of which replaces a file.
  auto setup_into = [](const std::string &d) {
    write_file(d + "/alpha", pattern(70000, 2), 0644);
    write_file(d + "/beta", pattern(100, 3), 0644);
    write_file(d + "/gamma", "", 0644);
    make_dir(d + "/into");
    write_file(d + "/into/beta", old_data, 0644);
  };
  v.push_back(
      {"into-directory",
       {"alpha", "beta", "gamma", "into"},
       setup_into,
       [](const std::string &dir, const RunResult &) {
         std::vector<std::string> p;
         expect_file(p, dir, "into/alpha", pattern(70000, 2));
         expect_file(p, dir, "into/beta", pattern(100, 3));
         expect_file(p, dir, "into/gamma", "");
         return p;
       },
       only(names({"alpha", "beta", "gamma", "into", "into/alpha", "into/beta", "into/gamma"})),
       {"alpha", "beta", "gamma"},
       "",
       false,
       {}});

  v.push_back({"verbose",
               {"-v", "src", "dst"},
               [](const std::string &d) {
                 write_file(d + "/src", src_data, 0644);
                 write_file(d + "/dst", old_data, 0644);
               },
               [](const std::string &dir, const RunResult &r) {
                 std::vector<std::string> p;
                 expect_file(p, dir, "dst", src_data);
                 if (r.out != "removed 'dst'\n'src' -> 'dst'\n")
                   p.push_back("standard output is \"" + r.out + "\"");
                 return p;
               },
               only(names({"src", "dst"})),
               {"src"},
               "dst",
               false,
               {old_data}});

  // Safe replacement: whatever fails, the old files are where they were, and
  // nothing of the run (temporary files, backup links) is left.
  // The numbered-backup scenario once more under --atomic.
  Scenario atomic = v[1];
  atomic.name = "atomic";
  atomic.args.insert(atomic.args.begin(), "--atomic");
  atomic.check_failure = [](const std::string &dir, const RunResult &) {
    std::vector<std::string> p;
    expect_file(p, dir, "dst", old_data, 0644);
    expect_file(p, dir, "dst.~1~", older_data, 0644);
    if (access((dir + "/dst.~2~").c_str(), F_OK) == 0)
      p.push_back("the backup link dst.~2~ stayed");
    return p;
  };
  v.push_back(atomic);

  Scenario synced{"atomic-sync-strip",
                  {"--atomic", "--sync", "-s", "--strip-program=./fakestrip", "src", "dst"},
                  [](const std::string &d) {
                    write_file(d + "/src", src_data, 0644);
                    write_file(d + "/dst", old_data, 0644);
                    write_file(d + "/fakestrip", "#!/bin/sh\nprintf 'stripped\\n' > \"$1\"\n",
                               0755);
                  },
                  [](const std::string &dir, const RunResult &) {
                    std::vector<std::string> p;
                    expect_file(p, dir, "dst", "stripped\n");
                    return p;
                  },
                  only(names({"src", "dst", "fakestrip"})),
                  {"src", "fakestrip"},
                  "",
                  false,
                  {}};
  synced.starts_children = true;
  synced.check_failure = [](const std::string &dir, const RunResult &) {
    std::vector<std::string> p;
    expect_file(p, dir, "dst", old_data, 0644);
    return p;
  };
  v.push_back(synced);

  Scenario all{
      "all-or-nothing",
      {"--all-or-nothing", "-v", "alpha", "beta", "gamma", "into"},
      [setup_into](const std::string &d) {
        setup_into(d);
        write_file(d + "/into/gamma", older_data, 0644);
      },
      [](const std::string &dir, const RunResult &r) {
        std::vector<std::string> p;
        expect_file(p, dir, "into/alpha", pattern(70000, 2));
        expect_file(p, dir, "into/beta", pattern(100, 3));
        expect_file(p, dir, "into/gamma", "");
        if (r.out != "'alpha' -> 'into/alpha'\nremoved 'into/beta'\n'beta' -> "
                     "'into/beta'\nremoved 'into/gamma'\n'gamma' -> 'into/gamma'\n")
          p.push_back("standard output is \"" + r.out + "\"");
        return p;
      },
      only(names({"alpha", "beta", "gamma", "into", "into/alpha", "into/beta", "into/gamma"})),
      {"alpha", "beta", "gamma"},
      "",
      false,
      {}};
  all.check_failure = [](const std::string &dir, const RunResult &r) {
    std::vector<std::string> p;
    expect_file(p, dir, "into/beta", old_data, 0644);
    expect_file(p, dir, "into/gamma", older_data, 0644);
    if (access((dir + "/into/alpha").c_str(), F_OK) == 0)
      p.push_back("into/alpha was installed");
    if (!r.out.empty())
      p.push_back("standard output is \"" + r.out + "\"");
    return p;
  };
  v.push_back(all);
  return v;
}

// Calls that cannot fail, or whose failure no program could notice.
const std::set<std::string> never_inject = {
    "umask",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getpid",
    "getppid",
    "gettid",
    "exit_group",
    "exit",
    "rt_sigreturn",
    "execve",
    // The kernel's brk never fails with an error number (it returns the old
    // break), and an injected one corrupts the C library's heap state.
    "brk",
};

// The error(s) injected into each call; EINTR into a data transfer must be
// absorbed by the program's retry.
std::vector<std::string> errors_for(const std::string &name)
{
  static const std::map<std::string, std::vector<std::string>> table = {
      {"openat", {"EACCES"}},
      {"read", {"EIO", "EINTR"}},
      {"sendfile", {"EIO", "ENOSPC", "EINTR", "EINVAL"}},
      {"copy_file_range", {"EIO", "ENOSPC", "EINTR", "EXDEV"}},
      {"write", {"ENOSPC", "EINTR"}},
      {"close", {"EIO"}},
      {"renameat2", {"EACCES", "EINVAL"}},
      {"rename", {"EACCES"}},
      {"unlink", {"EROFS"}},
      {"unlinkat", {"EROFS"}},
      {"mkdir", {"ENOSPC"}},
      {"mkdirat", {"ENOSPC"}},
      {"fchmod", {"EPERM"}},
      {"chmod", {"EPERM"}},
      {"fchmodat", {"EPERM"}},
      {"fchown", {"EPERM"}},
      {"fchownat", {"EPERM"}},
      {"lchown", {"EPERM"}},
      {"utimensat", {"EPERM"}},
      {"getdents64", {"EIO"}},
      {"fcntl", {"EMFILE"}},
      {"clone", {"EAGAIN"}},
      {"clone3", {"EAGAIN"}},
      {"vfork", {"EAGAIN"}},
      {"wait4", {"ECHILD"}},
      {"lseek", {"EINVAL"}},
      {"ftruncate", {"EIO"}},
      {"fgetxattr", {"EIO", "ENOTSUP"}},
      {"fsetxattr", {"EIO", "ENOTSUP"}},
      {"mmap", {"ENOMEM"}},
      {"munmap", {"EINVAL"}},
      {"chdir", {"EACCES"}},
      {"fchdir", {"EACCES"}},
      {"newfstatat", {"EIO"}},
      {"statx", {"EIO"}},
      {"fstat", {"EIO"}},
      {"ioctl", {"ENOTTY"}},
      {"fadvise64", {"EINVAL"}},
      {"rt_sigaction", {"EINVAL"}},
  };
  auto it = table.find(name);
  return it != table.end() ? it->second : std::vector<std::string>{"EIO"};
}

// The descriptor a traced call works on, or -1.
int fd_of(const std::string &line)
{
  size_t open = line.find('(');
  if (open == std::string::npos || open + 1 >= line.size() ||
      !isdigit((unsigned char)line[open + 1]))
    return -1;
  return atoi(line.c_str() + open + 1);
}

// The role of the file that the traced openat LINE opens.
std::string open_role(const Scenario &s, const std::string &line)
{
  if (line.find("O_PATH") != std::string::npos || line.find("O_DIRECTORY") != std::string::npos)
    return "";
  if (line.find("O_WRONLY|O_CREAT") != std::string::npos)
    return "dest";
  size_t q = line.find('"');
  size_t q2 = q == std::string::npos ? q : line.find('"', q + 1);
  if (q2 == std::string::npos || s.compares_only)
    return "";
  std::string name = line.substr(q + 1, q2 - q - 1);
  for (const auto &src : s.sources)
    if (src == name && line.find("O_RDONLY") != std::string::npos)
      return "source";
  return "";
}

class FaultInjection : public TestDir {
protected:
  // The program's own calls in the clean run of S (after the umask call that
  // ends start-up), in the main process.
  std::vector<Occurrence> trace(const Scenario &s)
  {
    std::string d = path(s.name + "-clean");
    make_dir(d, 0777);
    s.setup(d);
    std::string log = path(s.name + ".trace");
    RunOptions o;
    o.cwd = d;
    o.wrapper = {"strace", "-f", "-qq", "-o", log};
    RunResult r = run(s.args, o);
    EXPECT_EQ(r.status, 0) << s.name << ": the clean run fails: " << r.err;
    std::vector<std::string> problems = s.check_success(d, r);
    for (const auto &p : problems)
      ADD_FAILURE() << s.name << ", clean run: " << p;

    std::vector<Occurrence> out;
    std::string text;
    EXPECT_TRUE(slurp(log, text));
    std::string main_pid;
    std::map<std::string, int> counts;
    std::map<int, std::string> roles = {{0, "stdin"}, {1, "stdout"}, {2, "stderr"}};
    bool started = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos)
        end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t sp = line.find(' ');
      if (sp == std::string::npos)
        continue;
      std::string pid = line.substr(0, sp);
      size_t start = line.find_first_not_of(' ', sp); // strace pads the pid
      std::string call = start == std::string::npos ? "" : line.substr(start);
      if (main_pid.empty())
        main_pid = pid;
      if (pid != main_pid || call.empty() || !isalpha((unsigned char)call[0]))
        continue; // other processes, signals, resumed calls
      size_t paren = call.find('(');
      if (paren == std::string::npos)
        continue;
      std::string name = call.substr(0, paren);
      int n = ++counts[name];
      std::string role;
      if (name == "openat") {
        role = open_role(s, call);
        size_t eq = call.rfind("= ");
        if (eq != std::string::npos && isdigit((unsigned char)call[eq + 2]))
          roles[atoi(call.c_str() + eq + 2)] = role;
      } else if (int fd = fd_of(call); fd >= 0 && roles.count(fd)) {
        role = roles[fd];
        if (name == "close")
          roles.erase(fd);
      }
      if (name == "umask")
        started = true;
      else if (started && never_inject.count(name) == 0)
        out.push_back({name, n, call, role});
    }
    EXPECT_TRUE(started) << s.name << ": no umask call in the trace";
    remove_tree(d);
    unlink(log.c_str());
    return out;
  }

  // The directory of one injected run.
  std::string run_dir(const Scenario &s, const Occurrence &c, const std::string &err)
  {
    return path(s.name + "-" + c.name + "-" + std::to_string(c.ordinal) + "-" + err);
  }

  // Runs S with occurrence C failing with ERR, in run_dir, and returns the
  // faults of the outcome (with a description each).
  std::vector<std::pair<Fault, std::string>> inject(const Scenario &s, const Occurrence &c,
                                                    const std::string &err)
  {
    std::string d = run_dir(s, c, err);
    make_dir(d, 0777);
    s.setup(d);
    RunOptions o;
    o.cwd = d;
    o.wrapper = {"timeout",
                 "-k",
                 "10",
                 "120",
                 "strace",
                 "-f",
                 "-qq",
                 "-o",
                 "/dev/null",
                 "-e",
                 "trace=" + c.name,
                 "-e",
                 "inject=" + c.name + ":error=" + err + ":when=" + std::to_string(c.ordinal)};
    RunResult r = run(s.args, o);
    std::vector<std::pair<Fault, std::string>> faults;
    auto add = [&](Fault f, const std::string &what) { faults.push_back({f, what}); };

    if (r.status >= 124 || r.status < 0)
      add(Fault::crash, "status " + std::to_string(r.status));
    if (r.status == 0) {
      for (const auto &p : s.check_success(d, r))
        add(Fault::wrong_success, p);
    } else if (r.err.empty()) {
      add(Fault::silent_failure, "status " + std::to_string(r.status));
    }
    for (const auto &q : required) {
      if (c.name != q.name || (*q.role && c.role != q.role) || (*q.error && err != q.error) ||
          c.line.find(q.line_part) == std::string::npos)
        continue;
      if (r.status != 1 || r.err.find(q.message) == std::string::npos)
        add(Fault::unreported, std::string("expected status 1 and \"") + q.message + "\"");
    }
    // EINTR on a data transfer is retried, so the run must succeed.
    if (err == "EINTR" && !s.starts_children && fd_of(c.line) > 2 && r.status != 0)
      add(Fault::wrong_success, "EINTR was not retried: status " + std::to_string(r.status));

    // The sources, compared with a fresh set-up.
    {
      std::string ref = d + "-ref";
      make_dir(ref, 0777);
      s.setup(ref);
      for (const auto &src : s.sources) {
        std::string got, want;
        slurp(d + "/" + src, got);
        slurp(ref + "/" + src, want);
        if (got != want || mode_of(d + "/" + src) != mode_of(ref + "/" + src))
          add(Fault::source_changed, src);
      }
      remove_tree(ref);
    }

    if (r.status != 0 && s.check_failure)
      for (const auto &p : s.check_failure(d, r))
        add(s.failure_fault, p);

    std::vector<std::string> present;
    list_tree(d, "", present);
    for (const auto &rel : present)
      if (!s.may_exist(rel))
        add(Fault::stray_file, rel);

    if (!s.dest.empty() && r.status != 0) {
      std::string dst_content;
      bool dst_there = slurp(d + "/" + s.dest, dst_content);
      if (s.backups) {
        for (const auto &old : s.old_contents) {
          bool found = dst_there && dst_content == old;
          for (const auto &rel : present)
            if (is_numbered_backup(rel, s.dest)) {
              std::string b;
              if (slurp(d + "/" + rel, b) && b == old)
                found = true;
            }
          if (!found)
            add(Fault::old_content_lost, std::to_string(old.size()) + "-byte old content");
        }
      } else if (!dst_there) {
        add(Fault::old_dest_gone, s.dest);
      }
      if (dst_there && !s.old_contents.empty() && dst_content != src_data &&
          dst_content != s.old_contents[0] && !s.backups)
        add(Fault::partial_dest, s.dest + " has " + std::to_string(dst_content.size()) + " bytes");
    }
    for (auto &f : faults)
      f.second +=
          "\n    status " + std::to_string(r.status) + ", stderr: " + r.err + "    kept in " + d;
    return faults;
  }
};

// Whether the allow-list covers fault F; WHY receives its reason.
bool is_allowed(Fault f, const Scenario &s, const Occurrence &c, const std::string &err,
                const std::string &what, std::string &why)
{
  for (const auto &a : allowed) {
    if (a.fault != f)
      continue;
    if (*a.scenario && s.name != a.scenario)
      continue;
    if (*a.line_prefix && c.line.rfind(a.line_prefix, 0) != 0)
      continue;
    if (*a.error && err != a.error)
      continue;
    if (*a.stderr_part &&
        what.find(std::string("stderr: ") + "qinstall: " + a.stderr_part) == std::string::npos)
      continue;
    why = a.reason;
    return true;
  }
  return false;
}

// Calls with many occurrences (read, write) are sampled: twelve evenly
// spaced ones, the first and the last among them.
std::vector<Occurrence> sample(const std::vector<Occurrence> &all)
{
  std::map<std::string, std::vector<Occurrence>> by_name;
  for (const auto &c : all)
    by_name[c.name].push_back(c);
  std::vector<Occurrence> out;
  const size_t cap = 12;
  for (auto &[name, list] : by_name) {
    if (list.size() <= cap) {
      out.insert(out.end(), list.begin(), list.end());
      continue;
    }
    for (size_t i = 0; i < cap; i++)
      out.push_back(list[i * (list.size() - 1) / (cap - 1)]);
  }
  return out;
}

TEST_F(FaultInjection, EveryFailingCallIsReportedAndLosesNothing)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "in a sanitizer build the injected failures also hit the sanitizer "
                  "runtime's own calls (its threads, its memory, its reports); the plain "
                  "build runs this test";
#endif
  bool verbose = getenv("QS_FAULTS_VERBOSE") != nullptr;
  int runs = 0;
  // QS_FAULTS_SCENARIO=NAME runs that scenario alone (while working on it).
  const char *only = getenv("QS_FAULTS_SCENARIO");
  for (const Scenario &s : scenarios()) {
    if (only != nullptr && s.name != only)
      continue;
    std::vector<Occurrence> calls = sample(trace(s));
    ASSERT_FALSE(calls.empty()) << s.name;
    for (const Occurrence &c : calls)
      for (const std::string &err : errors_for(c.name)) {
        runs++;
        bool keep = false;
        for (const auto &[fault, what] : inject(s, c, err)) {
          std::string why;
          std::string where = s.name + ": " + c.name + " #" + std::to_string(c.ordinal) + " (" +
                              c.line.substr(0, 100) + ") failing with " + err;
          if (is_allowed(fault, s, c, err, what, why)) {
            if (verbose)
              fprintf(stderr, "allowed: %s: %s: %s\n", where.c_str(), fault_name(fault),
                      why.c_str());
            continue;
          }
          ADD_FAILURE() << where << ": " << fault_name(fault) << ": " << what;
          keep = true;
        }
        if (!keep)
          remove_tree(run_dir(s, c, err));
      }
  }
  if (verbose)
    fprintf(stderr, "%d injected runs\n", runs);
}

} // namespace
} // namespace qs::test
