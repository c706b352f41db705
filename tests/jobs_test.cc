#include "jobs.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {
namespace {

class JobOf : public test::TestDir {
protected:
  // The worker of N for TO, asked with caches of its own.
  static size_t job(const std::string &to, size_t n)
  {
    Dir_cache cache;
    return job_of(to, n, &cache);
  }
};

// Every spelling of one destination reaches one worker, whether its
// directory exists or is yet to be made (and then once it is made).
TEST_F(JobOf, EverySpellingOfADestinationGetsOneWorker)
{
  test::make_dir(path("d"));
  test::make_dir(path("e"));
  ASSERT_EQ(symlink("d", path("link").c_str()), 0);
  ASSERT_EQ(symlink(path("d").c_str(), path("abs-link").c_str()), 0);
  ASSERT_EQ(symlink("link", path("link2").c_str()), 0);
  ASSERT_EQ(symlink("new", path("to-new").c_str()), 0);
  const std::string spellings[][6] = {
      {"d/x", "d/./x", "d//x", "link/x", "abs-link/x", "e/../d/x"},
      {"d/x", "link2/x", "./d/x", "link/../d/x", "d/x/", "e/../link/./x"},
      {"new/a/x", "new/./a/x", "new//a/x", "new/b/../a/x", "new/a/x//", "to-new/a/x"},
      // Back from a directory yet to be made into one that exists.
      {"d/y", "new/../d/y", "new/a/../../link/y", "to-new/../link/./y", "e/../link2/y", "d//y"},
  };
  for (size_t n : {2, 3, 8, 256}) {
    for (const auto &names : spellings) {
      size_t first = job(path(names[0]), n);
      for (const std::string &name : names)
        EXPECT_EQ(job(path(name), n), first) << names[0] << " and " << name << ", " << n;
    }
  }
  // The directory made now: the same worker as before.
  size_t before = job(path("new/a/x"), 8);
  test::make_dir(path("new"));
  test::make_dir(path("new/a"));
  EXPECT_EQ(job(path("new/a/x"), 8), before);
  EXPECT_EQ(job(path("to-new/a/x"), 8), before);
  // One cache over a list of names gives what fresh caches give.
  Dir_cache cache;
  for (const auto &names : spellings)
    for (const std::string &name : names)
      EXPECT_EQ(job_of(path(name), 8, &cache), job(path(name), 8)) << name;
}

// The files of one directory spread over the workers: each pair goes by its
// last component too.
TEST_F(JobOf, FilesOfOneDirectorySpread)
{
  std::set<size_t> used;
  for (int i = 0; i < 200; i++)
    used.insert(job(path("d/f" + std::to_string(i)), 8));
  EXPECT_EQ(used.size(), 8u);
}

} // namespace
} // namespace qs
