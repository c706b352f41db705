#include "same.h"

#include "dirname.h"
#include "error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {

namespace {

// Longest component that every file system here keeps whole; longer names
// may have been cut to it.
const size_t name_max_source = 255;

} // namespace

bool same_name(const char *source, const char *dest)
{
  const char *source_basename = last_component(source);
  const char *dest_basename = last_component(dest);
  size_t source_baselen = base_len(source_basename);
  size_t dest_baselen = base_len(dest_basename);
  bool identical_basenames =
      (source_baselen == dest_baselen && memcmp(source_basename, dest_basename, dest_baselen) == 0);
  bool compare_dirs = identical_basenames;

  if (name_max_source <= std::min(source_baselen, dest_baselen) &&
      memcmp(source_basename, dest_basename, name_max_source) == 0)
    compare_dirs = true;

  if (!compare_dirs)
    return false;

  char *source_dirname = dir_name(source);
  char *dest_dirname = dir_name(dest);

  struct stat source_dir_stats;
  struct stat dest_dir_stats;
  if (stat(source_dirname, &source_dir_stats) != 0)
    error(1, errno, "%s", source_dirname);
  if (stat(dest_dirname, &dest_dir_stats) != 0)
    error(1, errno, "%s", dest_dirname);

  bool same = (source_dir_stats.st_ino == dest_dir_stats.st_ino &&
               source_dir_stats.st_dev == dest_dir_stats.st_dev);

  if (same && !identical_basenames) {
    // Two long names that agree as far as the limit: ask the directory how
    // long its names may be, to tell whether they were cut to one entry.
    errno = 0;
    long name_max = pathconf(dest_dirname, _PC_NAME_MAX);
    if (name_max < 0) {
      if (errno)
        error(1, errno, "%s", dest_dirname);
      same = false;
    } else {
      size_t limit = static_cast<size_t>(name_max);
      same = (limit <= std::min(source_baselen, dest_baselen) &&
              memcmp(source_basename, dest_basename, limit) == 0);
    }
  }

  free(source_dirname);
  free(dest_dirname);
  return same;
}

} // namespace qs
