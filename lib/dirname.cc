#include "dirname.h"

#include "xalloc.h"

#include <cstring>

namespace qs {

char *last_component(const char *name)
{
  const char *base = name;
  while (*base == '/')
    base++;
  // The last run of non-slashes before any trailing slashes, which stay
  // with it.
  size_t len = strlen(base);
  while (len > 0 && base[len - 1] == '/')
    len--;
  const void *slash = memrchr(base, '/', len);
  return const_cast<char *>(slash != nullptr ? static_cast<const char *>(slash) + 1 : base);
}

size_t base_len(const char *name)
{
  size_t len = strlen(name);
  while (1 < len && name[len - 1] == '/')
    len--;
  return len;
}

size_t dir_len(const char *file)
{
  size_t prefix_length = (file[0] == '/' ? 1 : 0);
  size_t length = last_component(file) - file;
  // For "a//b" length drops from 3 to 1; for "/a" prefix_length stops it at 1, which keeps the
  // root.
  while (prefix_length < length && file[length - 1] == '/')
    length--;
  return length;
}

char *dir_name(const char *file)
{
  size_t length = dir_len(file);
  bool append_dot = (length == 0);
  char *dir = xcharalloc(length + append_dot + 1);
  memcpy(dir, file, length);
  if (append_dot)
    dir[length++] = '.';
  dir[length] = '\0';
  return dir;
}

char *file_name_concat(const char *dir, const char *base, char **base_in_result)
{
  const char *dirbase = last_component(dir);
  size_t dirbaselen = base_len(dirbase);
  size_t dirlen = dirbase - dir + dirbaselen;
  size_t baselen = strlen(base);
  char sep = '\0';
  // dirbaselen is 0 for an empty DIR too, so "" and "/x" give "./x".
  if (dirbaselen) {
    // DIR is not a file system root: join with one slash.
    if (dir[dirlen - 1] != '/' && *base != '/')
      sep = '/';
  } else if (*base == '/') {
    // Keep "//" + "/x" from becoming a name with three leading slashes.
    sep = '.';
  }

  char *result = xcharalloc(dirlen + (sep != '\0') + baselen + 1);
  char *p = static_cast<char *>(mempcpy(result, dir, dirlen));
  if (sep != '\0')
    *p++ = sep;
  if (base_in_result)
    *base_in_result = p;
  p = static_cast<char *>(mempcpy(p, base, baselen));
  *p = '\0';
  return result;
}

bool strip_trailing_slashes(char *file)
{
  char *base = last_component(file);
  // A name of slashes only: its last component is empty; keep one slash.
  if (*base == '\0')
    base = file;
  char *base_lim = base + base_len(base);
  bool had_slash = (*base_lim != '\0');
  *base_lim = '\0';
  return had_slash;
}

std::vector<std::string> name_components(const std::string &name)
{
  std::vector<std::string> parts;
  for (size_t pos = 0; pos < name.size();) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos)
      end = name.size();
    if (end > pos)
      parts.push_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

} // namespace qs
