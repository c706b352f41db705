// The user and group databases of another system (--ids-from): files in
// the format of /etc/passwd and /etc/group, read whole, and the two
// look-ups an installer needs, name to number and number to name.
#ifndef QS_IDDB_H
#define QS_IDDB_H

#include <cstddef>
#include <string>
#include <vector>

namespace qs {

// One database: the entries in the order of the file.
struct IdDb {
  struct Entry {
    std::string name;
    unsigned long id;
  };
  std::vector<Entry> entries;
};

// Reads the entry of one line (LEN bytes, no newline) of a passwd or group
// file: the first field is the name, the third the number. False for a line
// that does not parse the way the system's readers take it: fewer than three
// fields, an empty name, a number that is empty, holds anything but decimal
// digits or is above MAX_ID; and for a comment ("#") and the "+"/"-" lines
// of the old NIS merging.
bool iddb_parse_line(const char *line, size_t len, unsigned long max_id, IdDb::Entry *entry);

// Fills DB from the LEN bytes of TEXT, line by line; lines that do not
// parse are skipped.
void iddb_parse(const char *text, size_t len, unsigned long max_id, IdDb *db);

// Reads the file NAME into DB (see iddb_parse). 0, or -1 with errno.
int iddb_read(const char *name, unsigned long max_id, IdDb *db);

// The first entry named NAME, or null.
const IdDb::Entry *iddb_by_name(const IdDb &db, const char *name);

// The first entry with the number ID, or null.
const IdDb::Entry *iddb_by_id(const IdDb &db, unsigned long id);

// Where owner and group names are looked up: this machine's databases, or
// under --ids-from another system's (read with iddb_read, and outliving
// the source). Every name a run resolves goes through one of these.
struct Id_source {
  const IdDb *users = nullptr; // null: this machine's user database
  const IdDb *groups = nullptr;
};

// The number of the user (group) NAME in SRC into *ID: true, or false when
// SRC does not know the name.
bool id_of_user(const Id_source &src, const char *name, unsigned long *id);
bool id_of_group(const Id_source &src, const char *name, unsigned long *id);

// The name of the user (group) number ID in SRC into *NAME: true, or false
// when SRC has no name for it.
bool name_of_user(const Id_source &src, unsigned long id, std::string *name);
bool name_of_group(const Id_source &src, unsigned long id, std::string *name);

} // namespace qs

#endif
