// Entries of an mtree(5) manifest, as libarchive reads them, and the names
// written into them.
#ifndef QS_MTREE_H
#define QS_MTREE_H

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace qs {

// The line that opens a manifest, newline included.
extern const char mtree_header[];

// An owner or a group: written as uname=/gname= NAME when NAME is not null,
// and as uid=/gid= ID when the number is known (HAS_ID) or there is no name.
// An archiver that finds a name without a number uses 0 where it does not
// know the name itself.
struct mtree_id {
  const char *name;
  unsigned long id;
  bool has_id;
};

// One entry. PATH is written encoded; a directory has no size and no time.
// A symbolic link (LINK, its text, not null) has no mode and no size, and
// a time only when HAS_TIME.
struct mtree_entry {
  const char *path;
  bool is_dir;
  mtree_id owner;
  mtree_id group;
  mode_t mode; // only the bits 07777 are written
  off_t size;
  struct timespec mtime;
  // Optional, written after the time: DIGEST_KEY=DIGEST (for example
  // "sha256digest" and its hexadecimal digits) and TAGS, encoded.
  const char *digest_key = nullptr;
  const char *digest = nullptr;
  const char *tags = nullptr;
  const char *link = nullptr;
  bool has_time = true;
};

// Appends NAME (LEN bytes) to OUT, every byte outside printable ASCII, and
// the space, "#" and "\", as a backslash and three octal digits.
void mtree_append_encoded(std::string &out, const char *name, size_t len);

// Appends ENTRY as one line, "PATH type=file uname=U uid=N gname=G gid=N
// mode=0755 size=N time=S.NNNNNNNNN [DIGEST_KEY=HEX] [tags=TAGS]" and a
// newline (type=dir without size and time; "PATH type=link uname=U uid=N
// gname=G gid=N link=TEXT [time=...] [tags=TAGS]", TEXT encoded as PATH
// is, with a time when it has one).
void mtree_append_entry(std::string &out, const mtree_entry &entry);

// Whether NAME can be written as a uname/gname value, which the reader takes
// literally: not empty, printable ASCII only, no space, "#", "\" or "=".
bool mtree_plain_name(const char *name);

// NAME by text alone, no link resolved: made absolute against CWD when it
// is relative, with "." and ".." components and repeated and trailing
// slashes removed ("/.." is "/"). CWD must be absolute; it is normalised
// the same way.
std::string normalize_file_name(const char *cwd, const char *name);

// Whether the normalised ABS lies in the normalised ROOT (or is ROOT); then
// *REL receives "./" and the rest below ROOT, or "." for ROOT itself.
bool file_name_under_root(const std::string &root, const std::string &abs, std::string *rel);

} // namespace qs

#endif
