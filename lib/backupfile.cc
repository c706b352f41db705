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
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qs {

const char *simple_backup_suffix = "~";

const char *const backup_args[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};

const backup_type backup_types[] = {
    no_backups,
    no_backups,
    simple_backups,
    simple_backups,
    numbered_existing_backups,
    numbered_existing_backups,
    numbered_backups,
    numbered_backups,
};

namespace {

// The outcome of scanning a directory for numbered backups.
enum numbered_backup_result {
  BACKUP_IS_SAME_LENGTH, // the new number has the digits of the highest existing one
  BACKUP_IS_LONGER,      // the highest existing number is all nines: one digit more
  BACKUP_IS_NEW          // no numbered backup found; the buffer ends in ".~1~"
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
      baselen_max = name_max; // -1 with errno untouched: no limit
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

// What the run knows about the numbered backups of one name in one
// directory: the number to hand out next. A number once handed out may since
// have been taken (renamed to) or given back (the copy failed and the backup
// was put back), so it is checked before it is handed out again.
struct numbered_name {
  std::string next;        // decimal, no leading zero
  bool handed_out = false; // next was handed out and must be checked first
};

// The numbered backups of one directory, read in one pass: by name, the
// number after the highest existing one. Names without numbered backups
// have no entry until a number is handed out for them.
using directory_backups = std::unordered_map<std::string, numbered_name>;

struct directory_id {
  dev_t dev;
  ino_t ino;
  bool operator<(const directory_id &o) const
  {
    return dev != o.dev ? dev < o.dev : ino < o.ino;
  }
};

// Every directory asked about in this run. Scanning a directory once per
// name made a run over N files in one directory cost N directory reads.
std::map<directory_id, directory_backups> &scanned_directories()
{
  // Process-wide and never freed, like the program's other tables.
  static auto *dirs = new std::map<directory_id, directory_backups>;
  return *dirs;
}

// Adds one to the decimal number D in place.
void increment(std::string &d)
{
  size_t i = d.size();
  while (i > 0 && d[i - 1] == '9')
    d[--i] = '0';
  if (i == 0)
    d.insert(d.begin(), '1');
  else
    d[i - 1]++;
}

// Whether D is 1 followed only by zeros: the number before it was all nines.
bool is_power_of_ten(const std::string &d)
{
  return d[0] == '1' && d.find_first_not_of('0', 1) == std::string::npos;
}

// Records directory entry NAME in DIR if it is a numbered backup BASE.~N~
// (N without a leading zero) with N above what DIR holds for BASE.
void note_entry(directory_backups &dir, const char *name)
{
  size_t len = strlen(name);
  if (len < 5 || name[len - 1] != '~')
    return;
  size_t digits_end = len - 1, i = digits_end;
  while (i > 0 && '0' <= name[i - 1] && name[i - 1] <= '9')
    i--;
  // At least one base byte, then ".~", then the digits.
  if (i == digits_end || i < 3 || name[i] == '0' || name[i - 1] != '~' || name[i - 2] != '.')
    return;
  std::string number(name + i, digits_end - i);
  increment(number);
  numbered_name &entry = dir[std::string(name, i - 2)];
  if (entry.next.size() < number.size() ||
      (entry.next.size() == number.size() && entry.next < number))
    entry.next = std::move(number);
}

// Reads the directory DIRNAME once and returns what it holds, or null when it
// cannot be read (then nothing is kept, and the next call tries again).
directory_backups *directory_for(const char *dirname)
{
  struct stat st;
  if (stat(dirname, &st) != 0)
    return nullptr;
  auto &dirs = scanned_directories();
  auto found = dirs.find({st.st_dev, st.st_ino});
  if (found != dirs.end())
    return &found->second;

  DIR *dirp = opendir_safer(dirname);
  if (dirp == nullptr)
    return nullptr;
  // Keyed by what was opened, in case the name moved since the stat.
  if (fstat(dirfd(dirp), &st) != 0) {
    closedir(dirp);
    return nullptr;
  }
  directory_backups &dir = dirs[{st.st_dev, st.st_ino}];
  dir.clear();
  while (const struct dirent *dp = readdir(dirp))
    if (dp->d_ino != 0)
      note_entry(dir, dp->d_name);
  closedir(dirp);
  return &dir;
}

// Finds the next numbered backup name for the name in *BUFFER (BUFFER_SIZE
// bytes, the name FILELEN long) and writes it into the buffer, growing it
// (*BUFFER may change) when the number needs more room. The directory is
// read the first time it is asked about; later names in it are looked up.
// USED tells whether a BACKUP_IS_NEW name will be used (numbered method), so
// that the number is remembered as handed out.
numbered_backup_result numbered_backup(char **buffer, size_t buffer_size, size_t filelen, bool used)
{
  char *buf = *buffer;
  char *base = last_component(buf);
  size_t base_offset = base - buf;
  size_t baselen = base_len(base);
  std::string name(base, baselen);

  // Name the containing directory by putting "." in place of the last
  // component for a moment.
  char tmp[2];
  memcpy(tmp, base, 2);
  strcpy(base, ".");
  directory_backups *dir = directory_for(buf);
  memcpy(base, tmp, 2);

  strcpy(base + baselen, ".~1~");
  if (dir == nullptr)
    return BACKUP_IS_NEW;

  auto found = dir->find(name);
  if (found == dir->end()) {
    if (used)
      (*dir)[name] = {"1", true};
    return BACKUP_IS_NEW;
  }
  numbered_name &entry = found->second;
  auto write_number = [&] {
    size_t need = filelen + 2 + entry.next.size() + 2;
    if (buffer_size < need) {
      buf = static_cast<char *>(xrealloc(buf, need));
      buffer_size = need;
    }
    char *q = buf + filelen;
    *q++ = '.';
    *q++ = '~';
    memcpy(q, entry.next.data(), entry.next.size());
    q += entry.next.size();
    *q++ = '~';
    *q = '\0';
  };
  write_number();
  // A number handed out earlier in this run that now names a file was
  // taken: go on above it (and above any that the rename took instead).
  if (entry.handed_out) {
    struct stat st;
    while (lstat(buf, &st) == 0) {
      increment(entry.next);
      write_number();
    }
  }
  *buffer = buf;
  entry.handed_out = true;
  if (entry.next == "1") {
    // Nothing numbered exists (what was handed out was given back): the
    // name with ".~1~" as a fresh scan makes it.
    strcpy(buf + base_offset + baselen, ".~1~");
    if (!used)
      entry.handed_out = false;
    return BACKUP_IS_NEW;
  }
  return is_power_of_ten(entry.next) ? BACKUP_IS_LONGER : BACKUP_IS_SAME_LENGTH;
}

} // namespace

void forget_scanned_directories()
{
  scanned_directories().clear();
}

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
    switch (numbered_backup(&s, buffer_size, filelen, backup_type == numbered_backups)) {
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
