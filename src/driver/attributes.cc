// Owner, group, mode and times of an installed file, and the strip program.
#include "install.h"

#include "error.h"
#include "iddb.h"
#include "quotearg.h"
#include "record.h"
#include "run-program.h"
#include "selinux.h"
#include "system.h"
#include "unending.h"
#include "xstrtol.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qs {

namespace {

// --ids-from: the other system's databases, read before the first operand.
Unending<IdDb> target_users_, target_groups_;
IdDb &target_users = target_users_.value();
IdDb &target_groups = target_groups_.value();

// Reads DIR/FILE into DB; a file that cannot be read ends the run.
void read_target_db(const char *dir, const char *file, unsigned long max_id, IdDb *db)
{
  std::string name = std::string(dir) + "/" + file;
  if (iddb_read(name.c_str(), max_id, db) != 0)
    error(EXIT_FAILURE, errno, _("cannot read %s"), quote(name.c_str()));
}

// An owner or group name as the database has it.
struct Found {
  bool known;
  unsigned long id;
};

// NAME in the user database: this machine's, or under --ids-from the other
// system's.
Found find_user(const Ownership_settings &s, const char *name)
{
  Found f{false, 0};
  f.known = id_of_user(s.ids, name, &f.id);
  return f;
}

Found find_group(const Ownership_settings &s, const char *name)
{
  Found f{false, 0};
  f.known = id_of_group(s.ids, name, &f.id);
  return f;
}

// The id of NAME: its entry in the database (F), else NAME read as a number
// in C syntax (trailing characters ignored) up to the largest id. Otherwise
// a fatal INVALID message.
template <typename Id> Id resolve_id(const char *name, Found f, const char *invalid)
{
  if (f.known)
    return f.id;
  unsigned long tmp;
  if (xstrtoul(name, nullptr, 0, &tmp) != LONGINT_OK || tmp > static_cast<Id>(-1))
    error(EXIT_FAILURE, 0, invalid, quote(name));
  return tmp;
}

// Under --ids-from, a number without a name gets the other system's name
// for it from DB, when it has one that an entry can carry.
void name_number(const Ownership_settings &s, const IdDb &db, mtree_id *id)
{
  if (s.ids_from == nullptr || id->name != nullptr || !id->has_id)
    return;
  const IdDb::Entry *e = iddb_by_id(db, id->id);
  if (e != nullptr && mtree_plain_name(e->name.c_str()))
    id->name = e->name.c_str();
}

// --unprivileged: -o and -g are only recorded, never given, so a name this
// machine does not know passes when it is well-formed.
void get_recorded_ids(Ownership_settings *s)
{
  mtree_id owner{nullptr, static_cast<unsigned long>(-1), true};
  mtree_id grp = owner;
  if (s->owner_name != nullptr) {
    Found f = find_user(*s, s->owner_name);
    if (!record_id_of(s->owner_name, f.known, f.id, static_cast<uid_t>(-1), &owner))
      error(EXIT_FAILURE, 0, _("invalid user %s"), quote(s->owner_name));
    name_number(*s, target_users, &owner);
  }
  if (s->group_name != nullptr) {
    Found f = find_group(*s, s->group_name);
    if (!record_id_of(s->group_name, f.known, f.id, static_cast<gid_t>(-1), &grp))
      error(EXIT_FAILURE, 0, _("invalid group %s"), quote(s->group_name));
    name_number(*s, target_groups, &grp);
  }
  s->owner_id = static_cast<uid_t>(-1);
  s->group_id = static_cast<gid_t>(-1);
  record_unprivileged_ids(owner, grp);
}

} // namespace

void get_ids(Ownership_settings *s)
{
  if (s->ids_from != nullptr) {
    // The largest number stands for "no change" to chown: no owner can have
    // it, and a line giving it does not parse.
    read_target_db(s->ids_from, "passwd", static_cast<uid_t>(-1) - 1, &target_users);
    read_target_db(s->ids_from, "group", static_cast<gid_t>(-1) - 1, &target_groups);
    s->ids = Id_source{&target_users, &target_groups};
    record_names_from(s->ids);
  }
  if (s->unprivileged) {
    get_recorded_ids(s);
    return;
  }
  // A name the database knows also names the id in the record, which then
  // need not ask the database again.
  s->owner_id = static_cast<uid_t>(-1);
  if (s->owner_name != nullptr) {
    Found f = find_user(*s, s->owner_name);
    s->owner_id = resolve_id<uid_t>(s->owner_name, f, _("invalid user %s"));
    if (f.known)
      record_known_names(s->owner_name, s->owner_id, nullptr, 0);
  }

  s->group_id = static_cast<gid_t>(-1);
  if (s->group_name != nullptr) {
    Found f = find_group(*s, s->group_name);
    s->group_id = resolve_id<gid_t>(s->group_name, f, _("invalid group %s"));
    if (f.known)
      record_known_names(nullptr, 0, s->group_name, s->group_id);
  }
}

// The owner, mode and times go to the file that was made (or compared),
// through the descriptor that DEST holds, never to whatever the name leads
// to later.
bool change_attributes(Destination &dest, const Ownership_settings &s)
{
  // A link that compare mode keeps has the owner and group asked for and no
  // mode of its own: nothing is changed, not even its change time.
  if (dest.is_link() && !dest.created())
    return true;
  bool want_chown = (s.owner_id != static_cast<uid_t>(-1) || s.group_id != static_cast<gid_t>(-1));
  bool ok = (!want_chown || dest.set_owner(s.owner_id, s.group_id)) && dest.set_mode(s.mode);
  // A hard link's inode is its source's, context included.
  if (s.use_default_selinux_context && dest.made() != Made::hard_link)
    setdefaultfilecon(dest.made_name(), dest.name());
  return ok;
}

bool change_timestamps(const struct stat *src_sb, Destination &dest)
{
  struct timespec timespec[2];
  timespec[0] = src_sb->st_atim;
  timespec[1] = src_sb->st_mtim;
  return dest.set_times(timespec);
}

bool clamp_timestamps(Destination &dest, time_t epoch)
{
  struct stat st;
  if (dest.stat(&st) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote(dest.name()));
    return false;
  }
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  bool later = false;
  for (struct timespec &t : ts)
    if (t.tv_sec > epoch || (t.tv_sec == epoch && t.tv_nsec > 0)) {
      t = {epoch, 0};
      later = true;
    }
  return !later || dest.set_times(ts);
}

bool strip(const char *name, const char *program)
{
  std::string arg = file_argument(name);
  const char *argv[] = {program, arg.c_str(), nullptr};
  return run_program(program, argv, -1, _("waiting for strip"),
                     _("strip process terminated abnormally"));
}

} // namespace qs
