// A fresh temporary directory per test, kept (with a message) when the test
// fails, and small file helpers.
#ifndef QS_TEST_TESTDIR_H
#define QS_TEST_TESTDIR_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace qs::test {

class TestDir : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute name of REL inside the test directory.
  std::string path(const std::string &rel = "") const;

  std::string dir_;
};

// A test directory for code that changes the process's working directory:
// the directory the test started in is restored afterwards.
class CwdKeepingTestDir : public TestDir {
protected:
  void SetUp() override;
  void TearDown() override;

private:
  int saved_cwd_ = -1;
};

// A test directory for code that reports through error(): the messages
// carry the program name "qinstall" during the test.
class NamedProgramTestDir : public TestDir {
protected:
  void SetUp() override;
  void TearDown() override;

private:
  const char *saved_name_ = nullptr;
};

bool is_root();

// The directory for temporary files: $TMPDIR, else /tmp.
std::string temp_root();

// Whether reading /proc/self/mem at offset 0 fails with EIO (as on Linux,
// root or not): a file that opens but cannot be read.
bool proc_self_mem_read_fails();

// Writes CONTENT to NAME (created or truncated), then sets MODE.
void write_file(const std::string &name, const std::string &content, mode_t mode = 0644);
// Whole content of NAME; fails the test when it cannot be read.
std::string read_file(const std::string &name);
bool exists(const std::string &name);          // lstat succeeds
struct stat lstat_of(const std::string &name); // fails the test on error
mode_t mode_of(const std::string &name);       // st_mode & 07777 of lstat
void make_dir(const std::string &name, mode_t mode = 0755);
// Removes a tree of any depth (restoring search/read permission on the way).
void remove_tree(const std::string &name);
// The names in directory DIR other than "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> entries_of(const std::string &dir);
// Runs F with standard error (descriptor 2) sent to a temporary file;
// returns what F wrote there.
std::string capture_stderr(const std::function<void()> &f);
// Everything F holds from its current position to its end.
std::string read_rest(FILE *f);
// The lines of TEXT without their newlines (a last line may lack one).
std::vector<std::string> lines_of(const std::string &text);

} // namespace qs::test

#endif
