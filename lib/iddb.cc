/*
 * Turns passwd- and group-style text into an in-memory list and answers name and number look-ups
 * from it or from the system's own databases. Reading gathers the whole file, splits it at
 * newlines and keeps the lines that parse, in file order. The four look-ups at the end each test
 * their source's pointer for the kind asked about: a loaded list answers alone, with no fallback
 * to the system, and a null pointer selects the system calls.
 */
#include "iddb.h"

#include "fcntl-safer.h"
#include "fd.h"
#include "safe-read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

namespace qs {

bool iddb_parse_line(const char *line, size_t len, unsigned long max_id, IdDb::Entry *entry)
{
  // The length test must come first, since an empty line has no first byte to read.
  if (len == 0 || line[0] == '#' || line[0] == '+' || line[0] == '-')
    return false;
  const char *end = line + len;
  const char *name_end = static_cast<const char *>(memchr(line, ':', len));
  if (name_end == nullptr || name_end == line)
    return false;
  const char *pw = name_end + 1;
  const char *pw_end = static_cast<const char *>(memchr(pw, ':', end - pw));
  if (pw_end == nullptr)
    return false;
  const char *num = pw_end + 1;
  const char *num_end = static_cast<const char *>(memchr(num, ':', end - num));
  // The number may end the line: "staff:x:50" gives 50.
  if (num_end == nullptr)
    num_end = end;
  if (num == num_end)
    return false;
  unsigned long id = 0;
  for (const char *p = num; p < num_end; p++) {
    if (*p < '0' || *p > '9')
      return false;
    unsigned long digit = *p - '0';
    // Tests before multiplying, so the sum can neither wrap nor pass max_id. With max_id 65535 and
    // id 6553, digit 5 passes (65530 / 10 = 6553), but digit 6 fails (65529 / 10 = 6552).
    if (digit > max_id || id > (max_id - digit) / 10)
      return false;
    id = id * 10 + digit;
  }
  // Written only after every check, so a rejected line leaves the caller's entry untouched.
  entry->name.assign(line, name_end);
  entry->id = id;
  return true;
}

void iddb_parse(const char *text, size_t len, unsigned long max_id, IdDb *db)
{
  const char *end = text + len;
  for (const char *p = text; p < end;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *line_end = nl != nullptr ? nl : end;
    IdDb::Entry e;
    if (iddb_parse_line(p, line_end - p, max_id, &e))
      db->entries.push_back(std::move(e));
    p = line_end + 1;
  }
}

int iddb_read(const char *name, unsigned long max_id, IdDb *db)
{
  Fd fd(open_safer(name, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return -1;
  std::string text;
  char buf[8192];
  for (;;) {
    size_t n = safe_read(fd.get(), buf, sizeof buf);
    if (n == SAFE_READ_ERROR)
      return -1;
    if (n == 0)
      break;
    // Parsing waits for the full text because a line may straddle two reads.
    text.append(buf, n);
  }
  if (fd.close() != 0)
    return -1;
  // Entries are appended to what db already holds; a failed read or close returns earlier and adds
  // none.
  iddb_parse(text.data(), text.size(), max_id, db);
  return 0;
}

// The result points into the vector, so adding entries later can invalidate it.
const IdDb::Entry *iddb_by_name(const IdDb &db, const char *name)
{
  for (const IdDb::Entry &e : db.entries)
    if (e.name == name)
      return &e;
  return nullptr;
}

const IdDb::Entry *iddb_by_id(const IdDb &db, unsigned long id)
{
  for (const IdDb::Entry &e : db.entries)
    if (e.id == id)
      return &e;
  return nullptr;
}

bool id_of_user(const Id_source &src, const char *name, unsigned long *id)
{
  if (src.users != nullptr) {
    const IdDb::Entry *e = iddb_by_name(*src.users, name);
    if (e != nullptr)
      *id = e->id;
    return e != nullptr;
  }
  const passwd *pw = getpwnam(name);
  // Copied out before endpwent, as the record belongs to the C library.
  if (pw != nullptr)
    *id = pw->pw_uid;
  endpwent();
  return pw != nullptr;
}

bool id_of_group(const Id_source &src, const char *name, unsigned long *id)
{
  if (src.groups != nullptr) {
    const IdDb::Entry *e = iddb_by_name(*src.groups, name);
    if (e != nullptr)
      *id = e->id;
    return e != nullptr;
  }
  const group *gr = getgrnam(name);
  if (gr != nullptr)
    *id = gr->gr_gid;
  endgrent();
  return gr != nullptr;
}

bool name_of_user(const Id_source &src, unsigned long id, std::string *name)
{
  if (src.users != nullptr) {
    const IdDb::Entry *e = iddb_by_id(*src.users, id);
    if (e != nullptr)
      *name = e->name;
    return e != nullptr;
  }
  const passwd *pw = getpwuid(static_cast<uid_t>(id));
  if (pw != nullptr)
    *name = pw->pw_name;
  return pw != nullptr;
}

bool name_of_group(const Id_source &src, unsigned long id, std::string *name)
{
  if (src.groups != nullptr) {
    const IdDb::Entry *e = iddb_by_id(*src.groups, id);
    if (e != nullptr)
      *name = e->name;
    return e != nullptr;
  }
  const group *gr = getgrgid(static_cast<gid_t>(id));
  if (gr != nullptr)
    *name = gr->gr_name;
  return gr != nullptr;
}

} // namespace qs
