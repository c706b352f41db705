/*
 * Gives each test its own temporary directory and supplies the file helpers that tests use inside
 * it. SetUp creates the directory and TearDown removes it unless the test failed; the derived
 * fixtures save one more piece of process state after the base set-up and restore it before the
 * base tear-down. Removal works through directory descriptors rather than full names. The helpers
 * report trouble as test failures where a test could not sensibly go on.
 */
#include "testdir.h"

#include "locale-init.h"
#include "progname.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qs::test {

namespace {

// The modules run in the tests' own process, in the locale it has (C,
// unless a test sets another): the program's set-up from the environment,
// which their first message would make, stays out.
[[maybe_unused]] const bool locale_kept = (locale_ready = true);

} // namespace

// A TMPDIR that is set but empty counts as unset.
std::string temp_root()
{
  const char *tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void TestDir::SetUp()
{
  std::string templ = temp_root() + "/qs-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // A failed ASSERT returns from SetUp at once, leaving dir_ empty; TearDown relies on that to
  // know there is nothing to remove.
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
  dir_ = buf.data();
  // Unprivileged runs need to reach and write the directory too.
  chmod(dir_.c_str(), 0777);
}

void TestDir::TearDown()
{
  if (dir_.empty())
    return;
  if (HasFailure()) {
    fprintf(stderr, "note: test directory kept: %s\n", dir_.c_str());
    return;
  }
  remove_tree(dir_);
}

std::string TestDir::path(const std::string &rel) const
{
  return rel.empty() ? dir_ : dir_ + "/" + rel;
}

void CwdKeepingTestDir::SetUp()
{
  TestDir::SetUp();
  // A descriptor leads back to the starting directory even if its name changes meanwhile.
  saved_cwd_ = open(".", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved_cwd_, 0);
}

void CwdKeepingTestDir::TearDown()
{
  // Goes back before the base class removes the test directory, so that the process is not left
  // inside a deleted one.
  EXPECT_EQ(fchdir(saved_cwd_), 0);
  close(saved_cwd_);
  TestDir::TearDown();
}

bool proc_self_mem_read_fails()
{
  int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char c;
  // errno is looked at only after read has failed, since a successful call does not reset it.
  bool fails = read(fd, &c, 1) < 0 && errno == EIO;
  close(fd);
  return fails;
}

void NamedProgramTestDir::SetUp()
{
  TestDir::SetUp();
  saved_name_ = program_name;
  program_name = "qinstall";
}

void NamedProgramTestDir::TearDown()
{
  program_name = saved_name_;
  TestDir::TearDown();
}

bool is_root()
{
  return geteuid() == 0;
}

void write_file(const std::string &name, const std::string &content, mode_t mode)
{
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The umask does not apply to fchmod, so the file gets exactly MODE, and a file that existed
  // before gets it as well.
  ASSERT_EQ(fchmod(fd, mode), 0);
  ASSERT_EQ(close(fd), 0);
}

std::string read_file(const std::string &name)
{
  std::string out;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // ASSERT macros work only in functions returning void, hence EXPECT and a separate return.
  EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
  if (fd < 0)
    return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, n);
  close(fd);
  return out;
}

// lstat does not follow links, so a dangling symlink exists too.
bool exists(const std::string &name)
{
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &name)
{
  // Zeroed, so that a failed lstat returns defined values; mode_of then gives 0.
  struct stat st {};
  EXPECT_EQ(lstat(name.c_str(), &st), 0) << name << ": " << strerror(errno);
  return st;
}

mode_t mode_of(const std::string &name)
{
  // The mask drops the file type but keeps the set-id and sticky bits: 0104755 becomes 04755.
  return lstat_of(name).st_mode & 07777;
}

void make_dir(const std::string &name, mode_t mode)
{
  ASSERT_EQ(mkdir(name.c_str(), mode), 0) << name << ": " << strerror(errno);
  // mkdir's mode is cut by the umask; chmod then sets it exactly.
  ASSERT_EQ(chmod(name.c_str(), mode), 0);
}

std::vector<std::string> entries_of(const std::string &dir)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Removes NAME in the directory open as PARENT, and everything below it.
// Each level is reached through its parent's descriptor, so a tree deeper
// than the longest name the system accepts goes as well.
void remove_at(int parent, const char *name)
{
  struct stat st;
  // Without following links, a symlink to a directory is unlinked itself and its target stays
  // untouched.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  // Tests take away search and read permission; give them back first.
  fchmodat(parent, name, 0700, 0);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR *d = fdopendir(fd)) {
      // The names are collected before anything is removed, because changing a directory while
      // reading it can upset the listing.
      std::vector<std::string> names;
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      for (const auto &n : names)
        remove_at(dirfd(d), n.c_str());
      // closedir also closes fd, which the stream took over; only when fdopendir fails must fd be
      // closed directly.
      closedir(d);
    } else {
      close(fd);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

// Redirects the descriptor, not just the stream, so direct writes to 2 and output of child
// processes are caught too.
std::string capture_stderr(const std::function<void()> &f)
{
  // Text buffered earlier must go to the real standard error; the flush after F sends F's own text
  // to the file before the descriptor is restored.
  fflush(stderr);
  FILE *tmp = tmpfile();
  EXPECT_NE(tmp, nullptr);
  if (tmp == nullptr)
    return "";
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The duplicated descriptor shares its file offset with tmp, which now stands after F's output.
  rewind(tmp);
  std::string out = read_rest(tmp);
  fclose(tmp);
  return out;
}

// Reads until fread returns nothing, at end of file or on an error, and leaves F open for the
// caller to close.
std::string read_rest(FILE *f)
{
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

void remove_tree(const std::string &name)
{
  remove_at(AT_FDCWD, name.c_str());
}

// Empty lines are kept, but a final newline starts no further line: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

} // namespace qs::test
