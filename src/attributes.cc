// Owner, group, mode and times of an installed file, and the strip program.
#include "install.h"

#include "error.h"
#include "quotearg.h"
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

} // namespace

void get_ids(Install_settings *s)
{
  s->owner_id = static_cast<uid_t>(-1);
  if (s->owner_name != nullptr)
    s->owner_id = resolve_id<uid_t, passwd>(
        s->owner_name, getpwnam(s->owner_name), [](const passwd *pw) { return pw->pw_uid; },
        endpwent, _("invalid user %s"));

  s->group_id = static_cast<gid_t>(-1);
  if (s->group_name != nullptr)
    s->group_id = resolve_id<gid_t, group>(
        s->group_name, getgrnam(s->group_name), [](const group *gr) { return gr->gr_gid; },
        endgrent, _("invalid group %s"));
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

bool strip(const char *name, const char *program)
{
  std::string arg = file_argument(name);
  const char *argv[] = {program, arg.c_str(), nullptr};
  return run_program(program, argv, -1, _("waiting for strip"),
                     _("strip process terminated abnormally"));
}

} // namespace qs
