#include "preview.h"

#include "backup-prune.h"
#include "dirname.h"
#include "error.h"
#include "mtree.h"
#include "quotearg.h"
#include "system.h"
#include "unending.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace qs {

namespace {

Unending<std::unordered_set<std::string>> made_files_, made_dirs_, removed_;
std::unordered_set<std::string> &made_files = made_files_.value();
std::unordered_set<std::string> &made_dirs = made_dirs_.value();
std::unordered_set<std::string> &removed = removed_.value(); // backups a preview has pruned

// NAME as an absolute name by text, against the starting directory (read
// the first time; the working directory of a preview never changes).
std::string key_of(const char *name)
{
  static std::string cwd;
  if (cwd.empty() && name[0] != '/') {
    char *dir = getcwd(nullptr, 0);
    cwd = dir != nullptr ? dir : "/";
    free(dir);
  }
  return normalize_file_name(cwd.empty() ? "/" : cwd.c_str(), name);
}

// The digits of numbered backups, newest first: no leading zeros, so a
// longer run of digits is a larger number.
bool newer(const std::string &a, const std::string &b)
{
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

} // namespace

void preview_note(const char *name, Would_make kind)
{
  std::string key = key_of(name);
  if (kind == Would_make::file)
    removed.erase(key);
  (kind == Would_make::file ? made_files : made_dirs).insert(key);
}

bool preview_noted(const char *name, Would_make kind)
{
  const std::unordered_set<std::string> &made = kind == Would_make::file ? made_files : made_dirs;
  return !made.empty() && made.contains(key_of(name));
}

void preview_prune(const char *file, size_t keep, uid_t owner, std::string *queue)
{
  if (keep == 0)
    return;
  const char *base = last_component(file);
  size_t blen = base_len(base);
  std::string shown_dir(file, base - file); // FILE up to its last component
  std::string prefix = key_of((shown_dir + std::string(base, blen)).c_str()) + ".~";
  std::vector<std::string> numbers;
  auto take = [&](const char *entry) {
    std::string key = prefix + (entry + blen + 2);
    if (removed.contains(key))
      return;
    std::string number(entry + blen + 2, strlen(entry) - blen - 3);
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
      numbers.push_back(number);
  };
  // Those on disk that count as the real run counts them.
  char *dir = dir_name(file);
  DIR *dirp = opendir(dir);
  free(dir);
  uid_t euid = geteuid();
  if (dirp != nullptr) {
    struct stat st;
    while (const dirent *dp = readdir(dirp))
      if (is_numbered_backup_of(dp->d_name, base, blen) &&
          fstatat(dirfd(dirp), dp->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (st.st_uid == euid || st.st_uid == owner))
        take(dp->d_name);
    closedir(dirp);
  }
  // Those the preview would have made.
  std::string stem(base, blen);
  for (const std::string &key : made_files)
    if (key.compare(0, prefix.size(), prefix) == 0) {
      std::string entry = stem + key.substr(prefix.size() - 2);
      if (is_numbered_backup_of(entry.c_str(), base, blen))
        take(entry.c_str());
    }
  std::sort(numbers.begin(), numbers.end(), newer);
  for (size_t i = keep; i < numbers.size(); i++) {
    std::string shown = shown_dir + stem + ".~" + numbers[i] + "~";
    std::string key = prefix + numbers[i] + "~";
    removed.insert(key);
    made_files.erase(key);
    char *text = nullptr;
    if (asprintf(&text, _("removed %s\n"), quote(shown.c_str())) < 0)
      continue;
    if (queue != nullptr) {
      queue->append(text);
    } else {
      output_begins();
      fputs(text, stdout);
    }
    free(text);
  }
}

} // namespace qs
