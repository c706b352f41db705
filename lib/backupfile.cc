#include "backupfile.h"

#include "argmatch.h"
#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace qs {

const char *simple_backup_suffix = "~";

const char *const backup_args[] = {
  "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};

const backup_type backup_types[] = {
  no_backups, no_backups, simple_backups, simple_backups,
  numbered_existing_backups, numbered_existing_backups, numbered_backups, numbered_backups,
};

namespace {

// The outcome of scanning a directory for numbered backups.
enum numbered_backup_result {
  BACKUP_IS_SAME_LENGTH,  // the new number has the digits of the highest existing one
  BACKUP_IS_LONGER,       // the highest existing number is all nines: one digit more
  BACKUP_IS_NEW           // no numbered backup found; the buffer ends in ".~1~"
};

// Makes the name in BUF (of length FILELEN) fit the length limit on one
// component of its directory: a component that is too long is cut back to
// FILE's own last component, or to one byte less than the limit, and ends in
// E.
void check_extension(char *buf, size_t filelen, char e)
{
  char *base = last_component(buf);
  size_t baselen = base_len(base);
  long baselen_max = 255;

  // Short components fit everywhere; only longer ones cost a pathconf.
  if (baselen > 14) {
    char tmp[2];
    memcpy(tmp, base, 2);
    strcpy(base, ".");
    errno = 0;
    long name_max = pathconf(buf, _PC_NAME_MAX);
    if (name_max >= 0 || errno == 0)
      baselen_max = name_max;  // -1 with errno untouched: no limit
    memcpy(base, tmp, 2);
  }

  if (baselen_max >= 0 && static_cast<size_t>(baselen_max) < baselen) {
    baselen = filelen - (base - buf);
    if (static_cast<size_t>(baselen_max) <= baselen)
      baselen = baselen_max - 1;
    base[baselen] = e;
    base[baselen + 1] = '\0';
  }
}

// Scans the directory of the name in *BUFFER (BUFFER_SIZE bytes, the name
// FILELEN long) for its numbered backups and writes the next numbered name
// into the buffer, growing it (*BUFFER may change) when the number needs
// more room.
numbered_backup_result numbered_backup(char **buffer, size_t buffer_size, size_t filelen)
{
  numbered_backup_result result = BACKUP_IS_NEW;
  size_t versionlenmax = 1;
  char *buf = *buffer;
  char *base = last_component(buf);
  size_t base_offset = base - buf;
  size_t baselen = base_len(base);

  // Name the containing directory by putting "." in place of the last
  // component for a moment.
  char tmp[2];
  memcpy(tmp, base, 2);
  strcpy(base, ".");
  DIR *dirp = opendir_safer(buf);
  memcpy(base, tmp, 2);

  strcpy(base + baselen, ".~1~");
  if (dirp == nullptr)
    return result;

  struct dirent *dp;
  while ((dp = readdir(dirp)) != nullptr) {
    if (dp->d_ino == 0)
      continue;
    const char *name = dp->d_name;
    if (strlen(name) < baselen + 4)
      continue;
    // The buffer still holds the component followed by ".~".
    if (memcmp(buf + base_offset, name, baselen + 2) != 0)
      continue;

    const char *p = name + baselen + 2;
    if (!('1' <= *p && *p <= '9'))
      continue;
    bool all_9s = (*p == '9');
    size_t versionlen;
    for (versionlen = 1; '0' <= p[versionlen] && p[versionlen] <= '9'; versionlen++)
      all_9s &= (p[versionlen] == '9');

    if (!(p[versionlen] == '~' && p[versionlen + 1] == '\0' &&
          (versionlenmax < versionlen ||
           (versionlenmax == versionlen && memcmp(buf + filelen + 2, p, versionlen) <= 0))))
      continue;

    // This entry is the highest so far: the candidate becomes its number
    // plus one, with a leading "0" kept to take the carry of 9...9.
    versionlenmax = all_9s + versionlen;
    result = (all_9s ? BACKUP_IS_LONGER : BACKUP_IS_SAME_LENGTH);
    size_t new_buffer_size = filelen + 2 + versionlenmax + 1;
    if (buffer_size <= new_buffer_size) {
      buf = static_cast<char *>(xnrealloc(buf, 2, new_buffer_size));
      buffer_size = 2 * new_buffer_size;
    }
    char *q = buf + filelen;
    *q++ = '.';
    *q++ = '~';
    *q = '0';
    q += all_9s;
    memcpy(q, p, versionlen + 2);

    q += versionlen;
    while (*--q == '9')
      *q = '0';
    ++*q;
  }

  closedir(dirp);
  *buffer = buf;
  return result;
}

} // namespace

char *find_backup_file_name(const char *file, backup_type backup_type)
{
  size_t filelen = strlen(file);
  size_t simple_backup_suffix_size = strlen(simple_backup_suffix) + 1;
  // Room for ".~99999~" at least, so most numbered names need no growth.
  size_t backup_suffix_size_guess = simple_backup_suffix_size;
  if (backup_suffix_size_guess < sizeof ".~12345~")
    backup_suffix_size_guess = sizeof ".~12345~";

  size_t buffer_size = filelen + backup_suffix_size_guess + 1;
  char *s = static_cast<char *>(xmalloc(buffer_size));
  memcpy(s, file, filelen + 1);

  bool simple = true;
  if (backup_type != simple_backups) {
    switch (numbered_backup(&s, buffer_size, filelen)) {
    case BACKUP_IS_SAME_LENGTH:
      return s;
    case BACKUP_IS_LONGER:
      simple = false;
      break;
    case BACKUP_IS_NEW:
      simple = (backup_type == numbered_existing_backups);
      break;
    }
  }

  if (simple)
    memcpy(s + filelen, simple_backup_suffix, simple_backup_suffix_size);
  check_extension(s, filelen, '~');
  return s;
}

backup_type get_version(const char *context, const char *version)
{
  if (version == nullptr || *version == '\0')
    return numbered_existing_backups;
  ptrdiff_t i = __xargmatch_internal(context, version, backup_args, backup_types,
                                     sizeof backup_types[0], argmatch_die);
  // argmatch_die is not meant to return; if a replacement does, stop anyway.
  if (i < 0)
    exit(exit_failure);
  return backup_types[i];
}

backup_type xget_version(const char *context, const char *version)
{
  if (version != nullptr && *version != '\0')
    return get_version(context, version);
  return get_version("$VERSION_CONTROL", getenv("VERSION_CONTROL"));
}

} // namespace qs
