// qinstall among the tools around it: the manual page against --help, the
// message catalogue template and the German translation, the tree that
// `cmake --install` and the Debian package put in place, and two real
// clients (an autotools project and a debhelper package) installing through
// the program.
//
// The heavier tests start other tools (cmake, autoreconf, dpkg-buildpackage);
// each skips with a reason when one of them is missing. None of them may ever
// reach the system's own install command: clients get an explicit INSTALL
// that names a logging wrapper around the binary under test, and a PATH whose
// first directory holds an `install` that is the same wrapper.
#include "config.h"
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string source_dir = QS_SOURCE_DIR;

// ---------------------------------------------------------------------------
// Running other programs.

using Env = std::map<std::string, std::optional<std::string>>;

struct Proc {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string slurp(FILE *f)
{
  rewind(f);
  std::string s = read_rest(f);
  fclose(f);
  return s;
}

// Runs ARGV (argv[0] looked up along PATH unless it has a slash; EXE, when
// given, is run instead with ARGV as its argument vector) in CWD, with
// LC_ALL=C and then ENV applied to the test's environment, standard input
// from /dev/null.
Proc spawn(const std::vector<std::string> &argv, const std::string &cwd, const Env &env = {},
           const std::string &exe = "")
{
  Proc r;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (!out || !err) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return r;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0)
      _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(126);
    setenv("LC_ALL", "C", 1);
    for (const auto &[k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const char *file = exe.empty() ? args[0] : exe.c_str();
    execvp(file, args.data());
    fprintf(stderr, "cannot run %s: %s\n", file, strerror(errno));
    _exit(127);
  }
  int ws = 0;
  if (pid > 0)
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  r.out = slurp(out);
  r.err = slurp(err);
  if (pid < 0)
    ADD_FAILURE() << "fork: " << strerror(errno);
  else
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

Proc sh(const std::string &script, const std::string &cwd, const Env &env = {})
{
  return spawn({"/bin/sh", "-c", script}, cwd, env);
}

// The end of a long build log, for failure messages.
std::string tail(const Proc &p)
{
  std::string all = p.out + p.err;
  return all.size() > 6000 ? "..." + all.substr(all.size() - 6000) : all;
}

#define ASSERT_RAN(proc)                                                                           \
  do {                                                                                             \
    const Proc &p_ = (proc);                                                                       \
    ASSERT_EQ(p_.status, 0) << tail(p_);                                                           \
  } while (0)

std::string quote_sh(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool on_path(const std::string &tool)
{
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos)
      end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The tools of TOOLS that are not on PATH, separated by spaces.
std::string missing(std::initializer_list<const char *> tools)
{
  std::string m;
  for (const char *t : tools)
    if (!on_path(t))
      m += std::string(m.empty() ? "" : " ") + t;
  return m;
}

int jobs()
{
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n > 8 ? 8 : static_cast<int>(n);
}

std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return out;
    start = end + 1;
  }
}

std::string squeeze_spaces(const std::string &s)
{
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!out.empty() && out.back() != ' ')
        out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// The version of the program under test, from the end of its version line.
std::string program_version()
{
  RunResult r = run({"--version"});
  std::string first = r.out.substr(0, r.out.find('\n'));
  return first.substr(first.rfind(' ') + 1);
}

// The address between "<" and ">" on the help line that begins with PREFIX.
std::string help_address(const std::string &help, const std::string &prefix)
{
  for (const auto &line : lines_of(help))
    if (line.rfind(prefix, 0) == 0 && line.find('<') != std::string::npos)
      return line.substr(line.find('<') + 1, line.rfind('>') - line.find('<') - 1);
  return "";
}

// The library sonames ("libselinux.so.1") that appear as texts in BINARY: the
// ones it links and the ones it opens at run time.
std::set<std::string> sonames_in(const std::string &binary)
{
  auto name_char = [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+';
  };
  std::set<std::string> out;
  for (size_t at = binary.find(".so."); at != std::string::npos; at = binary.find(".so.", at + 1)) {
    size_t start = at;
    while (start > 0 && name_char(binary[start - 1]))
      start--;
    size_t end = at + 4;
    while (end < binary.size() && isdigit(static_cast<unsigned char>(binary[end])))
      end++;
    if (end > at + 4 && binary.compare(start, 3, "lib") == 0 &&
        (end == binary.size() || binary[end] == '\0'))
      out.insert(binary.substr(start, end - start));
  }
  return out;
}

// The installed package that holds the library SONAME for this machine's
// architecture, or "".
std::string package_of(const std::string &soname)
{
  Proc arch = spawn({"dpkg", "--print-architecture"}, "");
  std::string native = ":" + squeeze_spaces(arch.out);
  Proc owners = spawn({"dpkg-query", "-S", "*/" + soname}, "");
  std::string unqualified;
  for (const auto &line : lines_of(owners.out)) {
    std::string pkg = line.substr(0, line.find(": "));
    if (pkg.size() > native.size() &&
        pkg.compare(pkg.size() - native.size(), native.size(), native) == 0)
      return pkg.substr(0, pkg.size() - native.size());
    if (pkg.find(':') == std::string::npos && unqualified.empty())
      unqualified = pkg;
  }
  return unqualified;
}

// ---------------------------------------------------------------------------
// Installed trees.

// Every name under ROOT (files, symbolic links and directories), relative to
// it, sorted.
std::vector<std::string> tree(const std::string &root, const std::string &rel = "")
{
  std::vector<std::string> out;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d)
    return out;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  for (const auto &n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    out.push_back(r);
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      for (auto &sub : tree(root, r))
        out.push_back(sub);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// NAME is a regular file with MODE and, when SAME_AS is given, the content
// of that file.
void expect_file(const std::string &name, mode_t mode, const std::string &same_as = "")
{
  SCOPED_TRACE(name);
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0) << strerror(errno);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, mode);
  if (!same_as.empty()) {
    EXPECT_TRUE(read_file(name) == read_file(same_as)) << "content differs from " << same_as;
  }
}

void expect_dir(const std::string &name, mode_t mode)
{
  SCOPED_TRACE(name);
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0) << strerror(errno);
  ASSERT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, mode);
}

void expect_symlink(const std::string &name, const std::string &target)
{
  char buf[4096];
  ssize_t n = readlink(name.c_str(), buf, sizeof buf);
  ASSERT_GE(n, 0) << name << ": " << strerror(errno);
  EXPECT_EQ(std::string(buf, n), target) << name;
  struct stat st;
  EXPECT_EQ(stat(name.c_str(), &st), 0) << name << " dangles";
}

// ---------------------------------------------------------------------------
// The logging wrapper that clients run as their install program.

struct Wrapper {
  std::string bin; // directory to put first on PATH; holds `install`
  std::string exe; // absolute name of the wrapper
  std::string log; // a line per invocation: argv[0]'s last name and the arguments, by tabs
};

Wrapper make_wrapper(const std::string &dir)
{
  Wrapper w{dir + "/bin", dir + "/bin/qinstall-log", dir + "/install.log"};
  make_dir(w.bin);
  // One write per line, so that invocations from a parallel make do not
  // interleave.
  write_file(w.exe,
             "#!/bin/sh\n"
             "line=${0##*/}\n"
             "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
             "printf '%s\\n' \"$line\" >> " +
                 quote_sh(w.log) +
                 "\n"
                 "exec " +
                 quote_sh(qinstall_path()) + " \"$@\"\n",
             0755);
  EXPECT_EQ(symlink("qinstall-log", (w.bin + "/install").c_str()), 0) << strerror(errno);
  write_file(w.log, "");
  return w;
}

std::vector<std::vector<std::string>> invocations(const Wrapper &w)
{
  std::vector<std::vector<std::string>> out;
  for (const auto &line : lines_of(read_file(w.log)))
    out.push_back(split(line, '\t'));
  return out;
}

std::string path_with(const Wrapper &w)
{
  const char *path = getenv("PATH");
  return w.bin + ":" + (path ? path : "/usr/bin:/bin");
}

std::string dir_part(const std::string &name)
{
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

std::string base_part(const std::string &name)
{
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Every regular file under ROOT was the destination of a logged invocation:
// named as the last operand, or put into the directory that the last operand
// names under its own last name component.
void expect_all_installed_through(const Wrapper &w, const std::string &root)
{
  auto calls = invocations(w);
  for (const auto &rel : tree(root)) {
    std::string dest = root + "/" + rel;
    struct stat st;
    if (lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    bool found = std::any_of(calls.begin(), calls.end(), [&](const std::vector<std::string> &c) {
      if (c.size() < 3)
        return false;
      if (c.back() == dest)
        return true;
      return c.back() == dir_part(dest) &&
             std::any_of(c.begin() + 1, c.end() - 1,
                         [&](const std::string &a) { return base_part(a) == base_part(dest); });
    });
    EXPECT_TRUE(found) << dest << " was not installed by a logged invocation";
  }
}

// ---------------------------------------------------------------------------
// The manual page against --help.

struct Entry {
  std::string head; // "-g, --group=GROUP", or the method names "numbered, t"
  std::string text; // the description, spaces squeezed
};

std::vector<std::string> as_strings(const std::vector<Entry> &entries)
{
  std::vector<std::string> out;
  for (const auto &e : entries)
    out.push_back(e.head + " :: " + e.text);
  return out;
}

// The option entries of the help text (OPTIONS) and the backup method list
// (VALUES). An entry starts with a line that has a dash after two to six
// spaces (or, in the method list, a word after two spaces) and goes on over
// the deeper-indented lines below it.
void parse_help(const std::string &help, std::vector<Entry> &options, std::vector<Entry> &values)
{
  static const std::regex option_line("^ {2,6}(-[^ ]*(?: [^ ]+)*?)(?: {2,}(.*))?$");
  static const std::regex value_line("^  ([a-z]+, [a-z]+) {2,}(.*)$");
  static const std::regex continued("^ {8,}(\\S.*)$");
  bool in_values = false;
  std::vector<Entry> *last = nullptr;
  for (const auto &line : lines_of(help)) {
    std::smatch m;
    if (line.find("Here are the values:") != std::string::npos) {
      in_values = true;
      last = nullptr;
    } else if (!in_values && std::regex_match(line, m, option_line)) {
      options.push_back({m[1], m[2]});
      last = &options;
    } else if (in_values && std::regex_match(line, m, value_line)) {
      values.push_back({m[1], m[2]});
      last = &values;
    } else if (last && std::regex_match(line, m, continued)) {
      last->back().text += " " + m[1].str();
    } else {
      last = nullptr;
      if (in_values && line.empty() && !values.empty())
        in_values = false;
    }
  }
  for (auto *list : {&options, &values})
    for (auto &e : *list)
      e.text = squeeze_spaces(e.text);
}

// Roff text without font changes and with its escaped characters.
std::string unroff(std::string s)
{
  static const std::regex font("\\\\f[BIRP]");
  s = std::regex_replace(s, font, "");
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == '-' || n == '\\')
        out += n;
      else if (n == 'e')
        out += '\\';
      else if (n != '&')
        out += std::string("\\") + n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A text line of a roff paragraph: font macros become their words (the
// alternating ones joined without spaces).
std::string roff_text(const std::string &line)
{
  if (line.empty() || line[0] != '.')
    return unroff(line);
  size_t sp = line.find(' ');
  std::string macro = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
  std::string args = sp == std::string::npos ? "" : line.substr(sp + 1);
  args.erase(std::remove(args.begin(), args.end(), '"'), args.end());
  if (macro == "B" || macro == "I")
    return unroff(args);
  if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
      std::string("BIR").find(macro[1]) != std::string::npos) {
    std::string joined = args;
    joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
    return unroff(joined);
  }
  return "";
}

// The tagged paragraphs (.TP) of the manual page's DESCRIPTION section,
// split into option entries (tags that begin with a dash) and the method
// list (the others).
void parse_manual(const std::string &roff, std::vector<Entry> &options, std::vector<Entry> &values)
{
  bool in_description = false;
  enum { none, tag, body } state = none;
  Entry cur;
  auto flush = [&] {
    if (state == body) {
      cur.text = squeeze_spaces(cur.text);
      (cur.head.rfind("-", 0) == 0 ? options : values).push_back(cur);
    }
    state = none;
  };
  for (const auto &line : lines_of(roff)) {
    if (line.rfind(".SH", 0) == 0) {
      flush();
      in_description = line == ".SH DESCRIPTION";
      continue;
    }
    if (!in_description)
      continue;
    if (line == ".TP") {
      flush();
      state = tag;
      cur = {};
    } else if (line.rfind(".PP", 0) == 0 || line.rfind(".LP", 0) == 0 ||
               line.rfind(".IP", 0) == 0) {
      flush();
    } else if (state == tag) {
      cur.head = squeeze_spaces(roff_text(line));
      state = body;
    } else if (state == body) {
      cur.text += " " + roff_text(line);
    }
  }
  flush();
}

TEST(Ecosystem, ManualPageListsWhatHelpLists)
{
  RunResult help = run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<Entry> help_options, help_values, man_options, man_values;
  parse_help(help.out, help_options, help_values);
  parse_manual(read_file(source_dir + "/doc/qinstall.1"), man_options, man_values);

  // Guard against a parser that finds nothing on either side.
  ASSERT_GE(help_options.size(), 20u);
  ASSERT_EQ(help_values.size(), 4u);

  EXPECT_EQ(as_strings(man_options), as_strings(help_options));
  EXPECT_EQ(as_strings(man_values), as_strings(help_values));
}

// The node "qinstall invocation" of the info manual, as the standalone info
// reader shows it (the node --help points to), documents every option that
// --help lists.
TEST(Ecosystem, InfoManualDocumentsEveryOption)
{
  const std::string manual = QS_BINARY_DIR "/doc/quaystone.info";
  if (!exists(manual))
    GTEST_SKIP() << "the info manual was not built (makeinfo missing; package texinfo)";
  if (!on_path("info"))
    GTEST_SKIP() << "needs the info reader (package info)";
  Proc node = spawn({"info", "-f", manual, "-n", "qinstall invocation", "-o", "-"}, "");
  ASSERT_EQ(node.status, 0) << node.err;
  ASSERT_EQ(node.out.rfind("File: quaystone.info,  Node: qinstall invocation,", 0), 0u)
      << node.out.substr(0, 200);

  RunResult help = run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("info quaystone 'qinstall invocation'"), std::string::npos);
  std::vector<Entry> help_options, help_values;
  parse_help(help.out, help_options, help_values);
  ASSERT_GE(help_options.size(), 20u);
  static const std::regex option_name("--?[A-Za-z][A-Za-z-]*");
  for (const auto &e : help_options)
    for (std::sregex_iterator it(e.head.begin(), e.head.end(), option_name), end; it != end; ++it) {
      // The name on its own: "-b" inside "--backup" does not count.
      std::regex alone("(^|[^A-Za-z0-9-])" + it->str() + "($|[^A-Za-z0-9-])");
      EXPECT_TRUE(std::regex_search(node.out, alone)) << it->str();
    }
  // So do the backup methods.
  for (const auto &v : help_values)
    for (const auto &word : split(v.head, ','))
      EXPECT_NE(node.out.find(squeeze_spaces(word)), std::string::npos) << word;
}

// ---------------------------------------------------------------------------
// README's recipes.

// The README block of shell code that holds NEEDLE, or "".
std::string readme_block(const std::string &needle)
{
  std::string readme = read_file(source_dir + "/README.md");
  for (size_t start = readme.find("```sh\n"); start != std::string::npos;
       start = readme.find("```sh\n", start + 1)) {
    size_t end = readme.find("\n```", start + 6);
    std::string block = readme.substr(start + 6, end - start - 6);
    if (block.find(needle) != std::string::npos)
      return block;
  }
  return "";
}

class Readme : public TestDir {};

// The recipe that puts qinstall first on PATH as "install" runs `make
// install` with qinstall as the install program; with no program where it
// says, it stops with a message and a failed status, and make never runs (it
// would run the system's install).
TEST_F(Readme, PathRecipeRunsMakeOnlyThroughQinstall)
{
  std::string recipe = readme_block("qbin/install");
  ASSERT_FALSE(recipe.empty());
  // A make that tells which install it would run, and runs it only when it
  // is the recipe's link (never the system's own).
  make_dir(path("bin"));
  write_file(
      path("bin/make"),
      "#!/bin/sh\n"
      "i=$(command -v install)\n"
      "{ echo \"$i\"; if [ \"$i\" = \"$HOME/qbin/install\" ]; then \"$i\" --version | head -n 1; "
      "fi; } >> " +
          quote_sh(path("make.log")) + "\n",
      0755);
  struct Case {
    std::string program;
    int status;      // 0, or -1 for any failure
    std::string log; // what make saw
  } cases[] = {
      {qinstall_path(), 0,
       path("qbin/install") + "\nqinstall (Mirell quaystone) " + program_version() + "\n"},
      {path("nowhere/qinstall"), -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    // The recipe with its program set to this case's.
    std::string script = std::regex_replace(recipe, std::regex("(^|\n)( *)q=[^\n]*"),
                                            "$1$2q=" + quote_sh(c.program));
    write_file(path("make.log"), "");
    const char *outer = getenv("PATH");
    Proc p = sh(script, dir_,
                {{"HOME", dir_}, {"PATH", path("bin") + ":" + (outer ? outer : "/usr/bin:/bin")}});
    if (c.status == 0) {
      EXPECT_EQ(p.status, 0) << p.err;
    } else {
      EXPECT_NE(p.status, 0);
      EXPECT_NE(p.err.find("error: "), std::string::npos) << p.err;
    }
    EXPECT_EQ(read_file(path("make.log")), c.log);
    unlink(path("qbin/install").c_str());
  }
}

// ---------------------------------------------------------------------------
// Message catalogues.

std::string without_creation_date(const std::string &pot)
{
  std::string out;
  for (const auto &line : lines_of(pot))
    if (line.rfind("\"POT-Creation-Date:", 0) != 0)
      out += line + "\n";
  return out;
}

std::vector<std::string> catalogue_sources()
{
  std::vector<std::string> out;
  for (const char *sub : {"lib", "src", "src/driver", "src/engine", "src/packaging"})
    for (const auto &rel : tree(source_dir + "/" + sub))
      if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".cc") == 0 &&
          rel.find('/') == std::string::npos)
        out.push_back(source_dir + "/" + sub + "/" + rel);
  std::sort(out.begin(), out.end());
  return out;
}

class Catalogues : public TestDir {};

// po/quaystone.pot is what the `pot` build target would write from the
// sources now (the same xgettext options), apart from its creation date.
TEST_F(Catalogues, TemplateIsCurrent)
{
  if (std::string m = missing({"xgettext"}); !m.empty())
    GTEST_SKIP() << "needs " << m << " (gettext)";
  RunResult help = run({"--help"});
  std::string home = help_address(help.out, "Mirell quaystone online help:");
  ASSERT_FALSE(home.empty()) << help.out;

  std::string fresh = path("quaystone.pot");
  std::vector<std::string> argv = {"xgettext",
                                   "--from-code=UTF-8",
                                   "--language=C++",
                                   "--keyword=_",
                                   "--keyword=N_",
                                   "--add-comments=TRANSLATORS:",
                                   "--package-name=quaystone",
                                   "--package-version=" + program_version(),
                                   "--msgid-bugs-address=" + home,
                                   "--no-location",
                                   "--sort-output",
                                   "-o",
                                   fresh};
  for (const auto &s : catalogue_sources())
    argv.push_back(s);
  ASSERT_RAN(spawn(argv, source_dir));

  ASSERT_TRUE(exists(source_dir + "/po/quaystone.pot"));
  EXPECT_TRUE(without_creation_date(read_file(source_dir + "/po/quaystone.pot")) ==
              without_creation_date(read_file(fresh)))
      << "po/quaystone.pot is stale: run `make pot` in the build directory\n"
      << sh("diff -u " + quote_sh(source_dir + "/po/quaystone.pot") + " " + quote_sh(fresh), dir_)
             .out;
}

// The German catalogue translates every message of the template, none of
// them fuzzy, and keeps every format's conversions.
TEST_F(Catalogues, GermanTranslatesEveryMessage)
{
  if (std::string m = missing({"msgfmt", "msgcmp", "msgattrib"}); !m.empty())
    GTEST_SKIP() << "needs " << m << " (gettext)";
  std::string po = source_dir + "/po/de.po";
  ASSERT_RAN(spawn({"msgfmt", "--check", "-o", "/dev/null", po}, dir_));
  // msgcmp counts untranslated and fuzzy entries as missing.
  Proc cmp = spawn({"msgcmp", po, source_dir + "/po/quaystone.pot"}, dir_);
  EXPECT_EQ(cmp.status, 0) << cmp.err;
  Proc fuzzy = spawn({"msgattrib", "--only-fuzzy", "--no-obsolete", po}, dir_);
  EXPECT_EQ(fuzzy.out, "") << "fuzzy entries in po/de.po";
  Proc untranslated = spawn({"msgattrib", "--untranslated", "--no-obsolete", po}, dir_);
  EXPECT_EQ(untranslated.out, "") << "untranslated entries in po/de.po";
}

// ---------------------------------------------------------------------------
// A separate build of the project, configured for one install location.

class ProjectBuild : public TestDir {
protected:
  // Configures and builds the program and its catalogues in path("b") with
  // the given extra cache settings; the test suite itself is not built.
  void build(const std::vector<std::string> &settings)
  {
    std::vector<std::string> argv = {"cmake",
                                     "-S",
                                     source_dir,
                                     "-B",
                                     path("b"),
                                     "-DQS_BUILD_TESTS=OFF",
#ifdef HAVE_LIBSELINUX
                                     "-DQS_WITH_SELINUX=ON"
#else
                                     "-DQS_WITH_SELINUX=OFF"
#endif
    };
    argv.insert(argv.end(), settings.begin(), settings.end());
    ASSERT_RAN(spawn(argv, dir_));
    ASSERT_RAN(spawn({"cmake", "--build", path("b"), "-j", std::to_string(jobs())}, dir_));
  }

  // The languages of po/*.po.
  static std::vector<std::string> languages()
  {
    std::vector<std::string> out;
    for (const auto &rel : tree(source_dir + "/po"))
      if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".po") == 0)
        out.push_back(rel.substr(0, rel.size() - 3));
    return out;
  }

  // The files an installation holds, relative to its prefix, with the build
  // product or source file each one is a copy of and its mode. PACKAGED: the
  // Debian package's, which alone has the Debian changelog and the lintian
  // overrides, and puts the zsh completion where Debian's zsh reads packaged
  // ones; a plain installation puts it in the prefix's site-functions.
  struct Installed {
    std::string rel, same_as;
    mode_t mode;
  };
  std::vector<Installed> installed_files(bool packaged)
  {
    std::vector<Installed> out = {
        {"bin/qinstall", path("b/qinstall"), 0755},
        {"share/man/man1/qinstall.1.gz", path("b/doc/qinstall.1.gz"), 0644},
        {"share/doc/quaystone/copyright", source_dir + "/packaging/debian/copyright", 0644},
        {"share/bash-completion/completions/qinstall", source_dir + "/completions/qinstall.bash",
         0644},
        {std::string("share/zsh/") + (packaged ? "vendor-completions" : "site-functions") +
             "/_qinstall",
         source_dir + "/completions/_qinstall", 0644},
        {"share/fish/vendor_completions.d/qinstall.fish", source_dir + "/completions/qinstall.fish",
         0644},
    };
    if (packaged) {
      out.push_back(
          {"share/doc/quaystone/changelog.Debian.gz", path("b/changelog.Debian.gz"), 0644});
      out.push_back({"share/lintian/overrides/quaystone",
                     source_dir + "/packaging/debian/lintian-overrides", 0644});
    }
    for (const auto &lang : languages())
      out.push_back({"share/locale/" + lang + "/LC_MESSAGES/quaystone.mo",
                     path("b/locale/" + lang + "/LC_MESSAGES/quaystone.mo"), 0644});
    // The info manual is built where makeinfo is found.
    if (exists(path("b/doc/quaystone.info.gz")))
      out.push_back({"share/info/quaystone.info.gz", path("b/doc/quaystone.info.gz"), 0644});
    return out;
  }

  // Checks that the tree under PREFIX holds exactly the installed files and
  // their directories.
  // PACKAGED: the package's files; it strips the program, which then differs
  // from the build's (it is run instead), and leaves the directory of info
  // manuals to the system's install-info; an installation straight into
  // PREFIX gives that directory the manual's entry.
  void expect_installation(const std::string &prefix, bool packaged = false)
  {
    std::set<std::string> expected;
    if (!packaged && exists(path("b/doc/quaystone.info.gz")) && on_path("install-info")) {
      expected.insert("share/info/dir");
      EXPECT_NE(read_file(prefix + "/share/info/dir")
                    .find("\n* qinstall: (quaystone)qinstall invocation."),
                std::string::npos);
    }
    for (const auto &f : installed_files(packaged)) {
      bool program = f.rel == "bin/qinstall";
      expect_file(prefix + "/" + f.rel, f.mode, packaged && program ? "" : f.same_as);
      for (std::string d = dir_part(f.rel); d != "."; d = dir_part(d))
        expected.insert(d);
      expected.insert(f.rel);
    }
    std::vector<std::string> got = tree(prefix);
    EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.end()));
  }

  // Runs PROGRAM as "qinstall" in the test directory with ENV.
  Proc run_as_qinstall(const std::string &program, const std::vector<std::string> &args,
                       const Env &env = {})
  {
    std::vector<std::string> argv = {"qinstall"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, dir_, env, program);
  }
};

// `cmake --install` puts the program, its manual page, every compiled
// catalogue and the three shell completions under the prefix, and the
// installed program speaks German in a German UTF-8 locale: translated
// messages, the translation's quotation marks, the translation-bugs line.
TEST_F(ProjectBuild, InstalledTreeSpeaksGerman)
{
  if (std::string m = missing({"cmake", "make", "msgfmt", "localedef"}); !m.empty())
    GTEST_SKIP() << "needs " << m;
  // The catalogue directory is compiled in, so the build is configured for
  // the prefix it is installed to.
  std::string prefix = path("p");
  ASSERT_NO_FATAL_FAILURE(
      build({"-DCMAKE_INSTALL_PREFIX=" + prefix, "-DQS_LOCALEDIR=" + prefix + "/share/locale"}));
  ASSERT_RAN(spawn({"cmake", "--install", path("b")}, dir_));
  ASSERT_NO_FATAL_FAILURE(expect_installation(prefix));

  // A private German locale; localedef needs no privileges for that.
  make_dir(path("loc"));
  sh("localedef -i de_DE -f UTF-8 " + quote_sh(path("loc/de_DE.UTF-8")), dir_);
  if (!exists(path("loc/de_DE.UTF-8/LC_CTYPE")))
    GTEST_SKIP() << "localedef could not make a de_DE.UTF-8 locale (locales package missing?)";
  Env german = {{"LOCPATH", path("loc")},
                {"LC_ALL", "de_DE.UTF-8"},
                {"LANGUAGE", std::nullopt},
                {"LANG", std::nullopt}};
  std::string qinstall = prefix + "/bin/qinstall";

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", "bogus", "a", "b"}, "qinstall: ungültiger Modus „bogus“\n"},
      // Printable UTF-8 passes through the quoting unchanged.
      {{"-m", "grün", "a", "b"}, "qinstall: ungültiger Modus „grün“\n"},
      {{"a"},
       "qinstall: fehlender Zieldatei-Operand nach „a“\n"
       "„qinstall --help“ liefert weitere Informationen.\n"},
      {{"--backup=sometimes", "a", "b"},
       "qinstall: ungültiges Argument „sometimes“ für „Art der Sicherung“\n"
       "Gültige Argumente sind:\n"
       "  - „none“, „off“\n"
       "  - „simple“, „never“\n"
       "  - „existing“, „nil“\n"
       "  - „numbered“, „t“\n"
       "„qinstall --help“ liefert weitere Informationen.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Proc p = run_as_qinstall(qinstall, c.args, german);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.out, "");
  }

  Proc c_help = run_as_qinstall(qinstall, {"--help"});
  std::string team = help_address(c_help.out, "Report qinstall translation bugs to ");
  ASSERT_FALSE(team.empty()) << c_help.out;
  Proc help = run_as_qinstall(qinstall, {"--help"}, german);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Aufruf: qinstall [OPTION]... [-T] QUELLE ZIEL\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\nFehler in der Übersetzung von qinstall melden Sie bitte an <" + team +
                          ">\n"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("Report "), std::string::npos) << help.out;

  Proc version = run_as_qinstall(qinstall, {"--version"}, german);
  EXPECT_NE(version.out.find("\nCopyright © "), std::string::npos) << version.out;
}

// `cpack -G DEB`, in a build made with Debian's hardening flags, makes a
// package "quaystone" that puts the installed files and the Debian-only ones
// under /usr, owned by root, depends on the packages of the shared libraries
// the program links, with the versions its symbols need, and recommends those
// of the libraries it loads at run time (libselinux1 only when it is built
// with it); each shell reads its completion where the package puts it;
// lintian accepts it and finds no hardening missing; the unpacked program
// runs and looks for its catalogues where the package puts them.
TEST_F(ProjectBuild, DebianPackage)
{
  if (std::string m = missing({"cmake", "cpack", "make", "msgfmt", "dpkg-deb", "dpkg-shlibdeps",
                               "dpkg-query", "dpkg-buildflags"});
      !m.empty())
    GTEST_SKIP() << "needs " << m;
  ASSERT_NO_FATAL_FAILURE(build({"-DCMAKE_INSTALL_PREFIX=/usr", "-DQS_DPKG_BUILDFLAGS=ON"}));
  ASSERT_RAN(spawn({"cpack", "-G", "DEB", "-B", path("out")}, path("b")));
  std::vector<std::string> debs;
  for (const auto &rel : tree(path("out")))
    if (rel.find('/') == std::string::npos && rel.size() > 4 &&
        rel.compare(rel.size() - 4, 4, ".deb") == 0)
      debs.push_back(path("out/" + rel));
  ASSERT_EQ(debs.size(), 1u);
  const std::string deb = debs[0];

  Proc fields = spawn({"dpkg-deb", "-f", deb, "Package", "Version", "Depends", "Recommends",
                       "Maintainer", "Description"},
                      dir_);
  ASSERT_RAN(fields);
  std::map<std::string, std::string> field;
  for (const auto &line : lines_of(fields.out))
    if (size_t colon = line.find(": "); colon != std::string::npos)
      field[line.substr(0, colon)] = line.substr(colon + 2);
  EXPECT_EQ(field["Package"], "quaystone");
  EXPECT_EQ(field["Version"], program_version() + "-1");
  EXPECT_EQ(field["Maintainer"], "quaystone developers <quaystone@quaystone.example>");
  // A summary line and an indented long description.
  EXPECT_NE(fields.out.find("\nDescription: copy files into place and set their attributes\n "),
            std::string::npos)
      << fields.out;

  // The dependencies are exactly the packages of the libraries the program
  // links (as Debian's own tool finds them); the recommendations those of the
  // libraries it loads at run time by soname.
  auto package_names = [](const std::string &list) {
    std::set<std::string> names;
    for (auto item : split(list, ',')) {
      item = squeeze_spaces(item);
      item = item.substr(0, item.find(' '));
      if (!item.empty())
        names.insert(item);
    }
    return names;
  };
  make_dir(path("shlibs"));
  make_dir(path("shlibs/debian"));
  write_file(path("shlibs/debian/control"), "Source: x\n\nPackage: x\nArchitecture: any\n");
  Proc shlibs = spawn({"dpkg-shlibdeps", "-O", "-e", path("b/qinstall")}, path("shlibs"));
  ASSERT_RAN(shlibs);
  ASSERT_EQ(shlibs.out.rfind("shlibs:Depends=", 0), 0u) << shlibs.out;
  std::string shlibs_depends = squeeze_spaces(shlibs.out.substr(15));
  std::set<std::string> linked = package_names(shlibs_depends);
  std::string binary = read_file(path("b/qinstall"));
  std::set<std::string> loaded;
  for (const auto &soname : sonames_in(binary)) {
    std::string pkg = package_of(soname);
    EXPECT_FALSE(pkg.empty()) << "no installed package holds " << soname;
    if (!linked.count(pkg))
      loaded.insert(pkg);
  }
  EXPECT_EQ(field["Depends"], shlibs_depends);
  EXPECT_NE(field["Depends"].find("libc6 (>= "), std::string::npos) << field["Depends"];
  EXPECT_EQ(package_names(field["Recommends"]), loaded);
  // Access control lists take no library.
  EXPECT_FALSE(linked.count("libacl1") || loaded.count("libacl1"));
#ifdef HAVE_LIBSELINUX
  EXPECT_TRUE(loaded.count("libselinux1"));
#else
  EXPECT_FALSE(loaded.count("libselinux1"));
#endif
  EXPECT_FALSE(linked.count("libselinux1"));

  // Everything belongs to root, whoever built the package.
  Proc contents = spawn({"dpkg-deb", "-c", deb}, dir_);
  ASSERT_RAN(contents);
  for (const auto &line : lines_of(contents.out))
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;

  std::string root = path("root");
  ASSERT_RAN(spawn({"dpkg-deb", "-x", deb, root}, dir_));
  std::vector<std::string> top;
  for (const auto &rel : tree(root))
    if (rel.find('/') == std::string::npos)
      top.push_back(rel);
  EXPECT_EQ(top, std::vector<std::string>{"usr"});
  ASSERT_NO_FATAL_FAILURE(expect_installation(root + "/usr", true));

  // The shells, as installed, look for completions where the package puts
  // them (Debian's zsh does not read /usr/share/zsh/site-functions).
  struct Search {
    const char *shell, *file;
    std::vector<std::string> argv; // prints the directories, one per line
  } searches[] = {
      {"zsh", "share/zsh/vendor-completions/_qinstall", {"zsh", "-f", "-c", "print -rl -- $fpath"}},
      {"fish",
       "share/fish/vendor_completions.d/qinstall.fish",
       {"fish", "-c", "printf '%s\\n' $fish_complete_path"}},
      {"pkg-config",
       "share/bash-completion/completions/qinstall",
       {"pkg-config", "--variable=completionsdir", "bash-completion"}},
  };
  for (const auto &search : searches) {
    SCOPED_TRACE(search.file);
    if (!on_path(search.shell))
      continue;
    Proc dirs =
        spawn(search.argv, dir_,
              {{"XDG_CONFIG_HOME", path("xdg/config")}, {"XDG_DATA_HOME", path("xdg/data")}});
    if (dirs.out.empty()) // pkg-config without bash-completion's file
      continue;
    std::vector<std::string> list = lines_of(dirs.out);
    EXPECT_NE(std::find(list.begin(), list.end(), "/usr/" + dir_part(search.file)), list.end())
        << dirs.out;
  }

  Proc version = run_as_qinstall(root + "/usr/bin/qinstall", {"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("qinstall (Mirell quaystone) " + program_version() + "\n", 0), 0u)
      << version.out;
  // The catalogue directory compiled into the program is the package's.
  binary = read_file(root + "/usr/bin/qinstall");
  EXPECT_NE(binary.find(std::string("/usr/share/locale\0", 18)), std::string::npos);

  // Debian's package checker finds no error and no warning (the tags that do
  // not apply are overridden in the package, each with its reason), and, down
  // to its informational and pedantic tags, no hardening feature missing
  // (fortified calls, stack protector, relro, bindnow, PIE).
  if (!on_path("lintian"))
    GTEST_SKIP() << "lintian is not installed (scripts/deps installs it)";
  // It leaves a cache behind in its TMPDIR: give it one in the test directory.
  make_dir(path("lintian-tmp"));
  Proc lint = spawn(
      {"lintian", "--no-cfg", "--display-info", "--pedantic", "--fail-on", "error,warning", deb},
      dir_, {{"TMPDIR", path("lintian-tmp")}});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  for (const auto &line : lines_of(lint.out)) {
    EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    EXPECT_EQ(line.find(" hardening-"), std::string::npos) << line;
  }
}

// ---------------------------------------------------------------------------
// Real clients.

class Clients : public TestDir {};

// An autotools project (a libtool shared library with headers, a nobase_
// header tree, a program linked against the library, data files, a manual
// page and an install-exec-hook), regenerated with autoreconf and configured
// with qinstall as its INSTALL and its MKDIR_P, installs the same complete
// tree with `make install` and `make -j install`.
TEST_F(Clients, AutotoolsProject)
{
  if (std::string m = missing({"autoreconf", "automake", "libtoolize", "make", "cc"}); !m.empty())
    GTEST_SKIP() << "needs " << m << " (autoconf, automake, libtool, build-essential)";
  Wrapper w = make_wrapper(dir_);
  std::string src = path("src");
  ASSERT_RAN(sh("cp -R " + quote_sh(source_dir + "/tests/fixtures/autotools") + " " + quote_sh(src),
                dir_));
  Env env = {{"PATH", path_with(w)}, {"CONFIG_SITE", "/dev/null"}};
  std::string install = quote_sh("INSTALL=" + w.exe + " -c");
  std::string mkdir_p = quote_sh("MKDIR_P=" + w.exe + " -d");
  ASSERT_RAN(sh("autoreconf -fi", src, env));
  ASSERT_RAN(sh("./configure --prefix=/usr --disable-static " + install + " " + mkdir_p, src, env));
  ASSERT_RAN(sh("make -j" + std::to_string(jobs()), src, env));
  ASSERT_RAN(sh("make install DESTDIR=" + quote_sh(path("d1")), src, env));
  ASSERT_RAN(sh("make -j" + std::to_string(jobs()) + " install DESTDIR=" + quote_sh(path("d2")),
                src, env));

  // configure took the given programs and probed nothing else.
  std::string makefile = read_file(src + "/Makefile");
  EXPECT_NE(makefile.find("\nINSTALL = " + w.exe + " -c\n"), std::string::npos);
  EXPECT_NE(makefile.find("\nMKDIR_P = " + w.exe + " -d\n"), std::string::npos);
  EXPECT_EQ(makefile.find("/usr/bin/install"), std::string::npos);
  EXPECT_EQ(read_file(src + "/config.status").find("/usr/bin/install"), std::string::npos);

  struct File {
    std::string rel, same_as;
    mode_t mode;
  } files[] = {
      {"usr/bin/greet-hello", ".libs/greet-hello", 0755},
      {"usr/lib/libgreet.so.1.2.0", ".libs/libgreet.so.1.2.0", 0755},
      {"usr/lib/libgreet.la", ".libs/libgreet.lai", 0755},
      {"usr/libexec/greet/greet-helper", "helper.sh", 0755},
      {"usr/include/greet.h", "include/greet.h", 0644},
      {"usr/include/greet/version.h", "greet/version.h", 0644},
      {"usr/include/greet/sub/detail.h", "greet/sub/detail.h", 0644},
      {"usr/share/greet/words.txt", "data/words.txt", 0644},
      {"usr/share/greet/phrases.txt", "data/phrases.txt", 0644},
      {"usr/share/man/man1/greet-hello.1", "man/greet-hello.1", 0644},
  };
  struct Link {
    std::string rel, target;
  } links[] = {
      {"usr/lib/libgreet.so.1", "libgreet.so.1.2.0"},
      {"usr/lib/libgreet.so", "libgreet.so.1.2.0"},
      {"usr/bin/greet-hi", "greet-hello"},
  };
  for (const char *destdir : {"d1", "d2"}) {
    SCOPED_TRACE(destdir);
    std::string root = path(destdir);
    std::set<std::string> expected;
    auto add = [&](const std::string &rel) {
      expected.insert(rel);
      for (std::string d = dir_part(rel); d != "."; d = dir_part(d))
        expected.insert(d);
    };
    for (const auto &f : files) {
      expect_file(root + "/" + f.rel, f.mode, src + "/" + f.same_as);
      add(f.rel);
    }
    for (const auto &l : links) {
      expect_symlink(root + "/" + l.rel, l.target);
      add(l.rel);
    }
    std::vector<std::string> got = tree(root);
    EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.end()));
    for (const auto &rel : got)
      if (S_ISDIR(lstat_of(root + "/" + rel).st_mode))
        expect_dir(root + "/" + rel, 0755);
    expect_all_installed_through(w, root);
  }

  // The installed program runs against the installed library.
  Proc hello = spawn({path("d2/usr/bin/greet-hello"), "world"}, dir_,
                     {{"LD_LIBRARY_PATH", path("d2/usr/lib")}});
  EXPECT_EQ(hello.out, "hello, world (2)\n") << hello.err;
}

// A Debian source package whose plain makefile installs with `install`
// (debhelper's dh_auto_install runs it as "install --strip-program=true"),
// built with dpkg-buildpackage while the first `install` on PATH is qinstall:
// every invocation is logged, and the package holds what the makefile
// installed.
TEST_F(Clients, DebhelperPackage)
{
  if (std::string m = missing({"dpkg-buildpackage", "dh", "dpkg-deb", "make", "cc"}); !m.empty())
    GTEST_SKIP() << "needs " << m << " (dpkg-dev, debhelper, build-essential)";
  Wrapper w = make_wrapper(dir_);
  make_dir(path("work"));
  std::string src = path("work/toy");
  ASSERT_RAN(sh("cp -R " + quote_sh(source_dir + "/tests/fixtures/debpkg") + " " + quote_sh(src) +
                    " && chmod +x " + quote_sh(src + "/debian/rules"),
                dir_));
  Env env = {{"PATH", path_with(w)},
             {"DEB_BUILD_OPTIONS", std::nullopt},
             {"DEB_BUILD_PROFILES", std::nullopt},
             {"MAKEFLAGS", std::nullopt},
             {"MFLAGS", std::nullopt}};
  ASSERT_RAN(spawn({"dpkg-buildpackage", "-us", "-uc", "-b"}, src, env));

  auto calls = invocations(w);
  ASSERT_FALSE(calls.empty()) << "no install invocation was logged";
  std::string staged = src + "/debian/toy";
  for (const auto &c : calls) {
    EXPECT_EQ(c[0], "install");
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[1], "--strip-program=true");
  }
  // The makefile's six invocations came in its order (debhelper may add
  // its own around them), the stripped program among them.
  std::vector<std::string> made = {staged + "/usr/share/toy", staged + "/var/lib/toy",
                                   staged + "/usr/bin/toy",   staged + "/usr/bin/toy-hello",
                                   staged + "/usr/share/toy", staged + "/usr/share/man/man1/toy.1"};
  size_t next = 0;
  for (const auto &c : calls)
    if (next < made.size() && c.back() == made[next])
      next++;
  EXPECT_EQ(next, made.size()) << "missing or out of order: "
                               << made[std::min(next, made.size() - 1)];
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::vector<std::string> &c) {
    return std::find(c.begin(), c.end(), "-s") != c.end() && c.back() == staged + "/usr/bin/toy";
  }));
  expect_all_installed_through(w, staged + "/usr/bin");
  expect_all_installed_through(w, staged + "/usr/share/toy");

  std::string root = path("root");
  ASSERT_RAN(sh("dpkg-deb -x toy_1.0_*.deb " + quote_sh(root), path("work"), env));
  expect_file(root + "/usr/bin/toy", 0755);
  expect_file(root + "/usr/bin/toy-hello", 0755, src + "/toy-hello.sh");
  expect_file(root + "/usr/share/toy/one.txt", 0644, src + "/data/one.txt");
  expect_file(root + "/usr/share/toy/two.txt", 0644, src + "/data/two.txt");
  expect_file(root + "/usr/share/man/man1/toy.1.gz", 0644);
  expect_dir(root + "/var/lib/toy", 0755);
  Proc man = sh("gzip -dc " + quote_sh(root + "/usr/share/man/man1/toy.1.gz"), dir_);
  EXPECT_EQ(man.out, read_file(src + "/toy.1"));
  Proc toy = spawn({root + "/usr/bin/toy"}, dir_);
  EXPECT_EQ(toy.out, "toy 1.0\n");
}

} // namespace
} // namespace qs::test
