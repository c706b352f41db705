// Owner, group, mode and times of an installed file, and the strip program.
#include "install.h"

#include "error.h"
#include "quotearg.h"
#include "record.h"
#include "run-program.h"
#include "selinux.h"
#include "system.h"
#include "xstrtol.h"

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>

namespace qs {

namespace {

// The id of NAME: its entry in the database (FOUND, with ID_OF reading it),
// else NAME read as a number in C syntax (trailing characters ignored) up to
// the largest id. Otherwise a fatal INVALID message; DONE closes the
// database either way.
template <typename Id, typename Entry>
Id resolve_id(const char *name, Entry *found, Id (*id_of)(const Entry *), void (*done)(),
              const char *invalid)
{
  Id id;
  if (found != nullptr) {
    id = id_of(found);
  } else {
    unsigned long tmp;
    if (xstrtoul(name, nullptr, 0, &tmp) != LONGINT_OK || tmp > static_cast<Id>(-1))
      error(EXIT_FAILURE, 0, invalid, quote(name));
    id = tmp;
  }
  done();
  return id;
}

// --unprivileged: -o and -g are only recorded, never given, so a name this
// machine does not know passes when it is well-formed.
void get_recorded_ids(Install_settings *s)
{
  mtree_id owner{nullptr, static_cast<unsigned long>(-1)};
  mtree_id grp = owner;
  if (s->owner_name != nullptr) {
    const passwd *pw = getpwnam(s->owner_name);
    bool ok = record_id_of(s->owner_name, pw != nullptr, pw ? pw->pw_uid : 0,
                           static_cast<uid_t>(-1), &owner);
    endpwent();
    if (!ok)
      error(EXIT_FAILURE, 0, _("invalid user %s"), quote(s->owner_name));
  }
  if (s->group_name != nullptr) {
    const group *gr = getgrnam(s->group_name);
    bool ok = record_id_of(s->group_name, gr != nullptr, gr ? gr->gr_gid : 0,
                           static_cast<gid_t>(-1), &grp);
    endgrent();
    if (!ok)
      error(EXIT_FAILURE, 0, _("invalid group %s"), quote(s->group_name));
  }
  s->owner_id = static_cast<uid_t>(-1);
  s->group_id = static_cast<gid_t>(-1);
  record_unprivileged_ids(owner, grp);
}

} // namespace

void get_ids(Install_settings *s)
{
  if (s->unprivileged) {
    get_recorded_ids(s);
    return;
  }
  // A name the database knows also names the id in the record, which then
  // need not ask the database again.
  s->owner_id = static_cast<uid_t>(-1);
  if (s->owner_name != nullptr) {
    passwd *pw = getpwnam(s->owner_name);
    bool known = pw != nullptr;
    s->owner_id = resolve_id<uid_t, passwd>(
        s->owner_name, pw, [](const passwd *p) { return p->pw_uid; }, endpwent,
        _("invalid user %s"));
    if (known)
      record_known_names(s->owner_name, s->owner_id, nullptr, 0);
  }

  s->group_id = static_cast<gid_t>(-1);
  if (s->group_name != nullptr) {
    group *gr = getgrnam(s->group_name);
    bool known = gr != nullptr;
    s->group_id = resolve_id<gid_t, group>(
        s->group_name, gr, [](const group *g) { return g->gr_gid; }, endgrent,
        _("invalid group %s"));
    if (known)
      record_known_names(nullptr, 0, s->group_name, s->group_id);
  }
}

// The owner, mode and times go to the file that was made (or compared),
// through the descriptor that DEST holds, never to whatever the name leads
// to later.
bool change_attributes(Destination &dest, const Install_settings &s)
{
  bool want_chown = (s.owner_id != static_cast<uid_t>(-1) || s.group_id != static_cast<gid_t>(-1));
  bool ok = (!want_chown || dest.set_owner(s.owner_id, s.group_id)) && dest.set_mode(s.mode);
  if (s.use_default_selinux_context)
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
