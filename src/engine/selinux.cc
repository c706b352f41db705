#include "selinux.h"

#include "system.h"

#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "quotearg.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#if HAVE_LIBSELINUX
#include <dlfcn.h>
#include <selinux/selinux.h>
#include <sys/vfs.h>
#include <type_traits>
#endif

namespace qs {

int selinux_enabled = 0;

namespace {

#if HAVE_LIBSELINUX

// The library is loaded only on a system where the facility can be on: its
// file system is mounted where the library and the init system put it.
// Elsewhere (most systems) a run never pays for loading it and the pattern
// library it brings, which would add a good part to the start of every
// process.
bool selinuxfs_mounted()
{
  constexpr unsigned long selinux_magic = 0xf97cff8c;
  struct statfs sfs;
  for (const char *mnt : {"/sys/fs/selinux", "/selinux"})
    if (statfs(mnt, &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == selinux_magic)
      return true;
  return false;
}

struct selinux_library {
  decltype(&::is_selinux_enabled) is_selinux_enabled;
  decltype(&::setfscreatecon) setfscreatecon;
  decltype(&::getfilecon) getfilecon;
  decltype(&::lgetfilecon) lgetfilecon;
  // Deprecated in favour of the selabel interface, but it is the call whose
  // contract this program relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  decltype(&::matchpathcon) matchpathcon;
#pragma GCC diagnostic pop
  decltype(&::lsetfilecon) lsetfilecon;
  decltype(&::freecon) freecon;
#if HAVE_MATCHPATHCON_INIT_PREFIX
  decltype(&::matchpathcon_init_prefix) matchpathcon_init_prefix;
#endif
};

// The loaded library, or null when it cannot be loaded.
const selinux_library *library()
{
  static selinux_library lib;
  static int state; // 0 not tried yet, 1 loaded, -1 unavailable
  if (state == 0) {
    state = -1;
    if (void *h = dlopen("libselinux.so.1", RTLD_NOW | RTLD_LOCAL)) {
      auto sym = [h](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        return fn != nullptr;
      };
      bool ok = sym(lib.is_selinux_enabled, "is_selinux_enabled") &&
                sym(lib.setfscreatecon, "setfscreatecon") && sym(lib.getfilecon, "getfilecon") &&
                sym(lib.lgetfilecon, "lgetfilecon") && sym(lib.matchpathcon, "matchpathcon") &&
                sym(lib.lsetfilecon, "lsetfilecon") && sym(lib.freecon, "freecon");
#if HAVE_MATCHPATHCON_INIT_PREFIX
      ok = ok && sym(lib.matchpathcon_init_prefix, "matchpathcon_init_prefix");
#endif
      if (ok)
        state = 1;
    }
  }
  return state == 1 ? &lib : nullptr;
}

int platform_is_enabled()
{
  if (!selinuxfs_mounted())
    return 0;
  const selinux_library *lib = library();
  return lib ? lib->is_selinux_enabled() : 0;
}

// The other calls are reached only with the facility enabled, that is,
// with the library loaded; ENOTSUP otherwise.
#define QS_FORWARD(call, ...)                                                                      \
  const selinux_library *lib = library();                                                          \
  if (lib == nullptr) {                                                                            \
    errno = ENOTSUP;                                                                               \
    return -1;                                                                                     \
  }                                                                                                \
  return lib->call(__VA_ARGS__)

int platform_setfscreatecon(const char *con)
{
  QS_FORWARD(setfscreatecon, con);
}

int platform_getfilecon(const char *file, char **con)
{
  QS_FORWARD(getfilecon, file, con);
}

int platform_lgetfilecon(const char *file, char **con)
{
  QS_FORWARD(lgetfilecon, file, con);
}

int platform_matchpathcon(const char *file, mode_t mode, char **con)
{
  QS_FORWARD(matchpathcon, file, mode, con);
}

int platform_lsetfilecon(const char *file, const char *con)
{
  QS_FORWARD(lsetfilecon, file, con);
}

#if HAVE_MATCHPATHCON_INIT_PREFIX
int platform_matchpathcon_init_prefix(const char *path, const char *prefix)
{
  QS_FORWARD(matchpathcon_init_prefix, path, prefix);
}
#endif

#undef QS_FORWARD

void platform_freecon(char *con)
{
  if (const selinux_library *lib = library())
    lib->freecon(con);
}

const selinux_facility platform_facility = {
    .is_enabled = platform_is_enabled,
    .setfscreatecon = platform_setfscreatecon,
    .getfilecon = platform_getfilecon,
    .lgetfilecon = platform_lgetfilecon,
    .matchpathcon = platform_matchpathcon,
    .lsetfilecon = platform_lsetfilecon,
    .freecon = platform_freecon,
#if HAVE_MATCHPATHCON_INIT_PREFIX
    .matchpathcon_init_prefix = platform_matchpathcon_init_prefix,
#else
    .matchpathcon_init_prefix = nullptr,
#endif
};

#else

// Without the facility every call fails with ENOTSUP; with selinux_enabled 0
// the program's paths never reach them.
int stub_is_enabled()
{
  return 0;
}

int stub_setfscreatecon(const char *)
{
  errno = ENOTSUP;
  return -1;
}

int stub_getfilecon(const char *, char **)
{
  errno = ENOTSUP;
  return -1;
}

int stub_matchpathcon(const char *, mode_t, char **)
{
  errno = ENOTSUP;
  return -1;
}

int stub_lsetfilecon(const char *, const char *)
{
  errno = ENOTSUP;
  return -1;
}

void stub_freecon(char *) {}

int stub_matchpathcon_init_prefix(const char *, const char *)
{
  errno = ENOTSUP;
  return -1;
}

const selinux_facility platform_facility = {
    .is_enabled = stub_is_enabled,
    .setfscreatecon = stub_setfscreatecon,
    .getfilecon = stub_getfilecon,
    .lgetfilecon = stub_getfilecon,
    .matchpathcon = stub_matchpathcon,
    .lsetfilecon = stub_lsetfilecon,
    .freecon = stub_freecon,
    .matchpathcon_init_prefix = stub_matchpathcon_init_prefix,
};

#endif

const selinux_facility *facility = &platform_facility;

// setdefaultfilecon's one-time prefix step has not run yet.
bool first_call = true;

// The prefix that tells the facility which part of the file-context database
// the installed files need: the last of FILE's leading slashes, its first
// component and a slash ("///usr/bin/x" gives "/usr/"). Null when FILE has no
// component after the slashes or memory is short (the step is only a speed-up).
char *context_prefix(const char *file)
{
  const char *slash = file;
  while (slash[1] == '/')
    slash++;
  const char *component = slash + 1;
  if (*component == '\0')
    return nullptr;
  size_t len = strcspn(component, "/");
  char *prefix = static_cast<char *>(malloc(len + 3));
  if (prefix == nullptr)
    return nullptr;
  prefix[0] = '/';
  memcpy(prefix + 1, component, len);
  prefix[len + 1] = '/';
  prefix[len + 2] = '\0';
  return prefix;
}

// Whether the policy look-up's answer means "no context for this name": the
// database has no entry (ENOENT) or names the special "<<none>>".
bool no_policy_entry(int result, int err, const char *con)
{
  if (result < 0)
    return err == ENOENT;
  return con != nullptr && strcmp(con, "<<none>>") == 0;
}

// PATH with its directory resolved through realpath, so that the policy's
// patterns, which name absolute real locations, match relative names and
// names reached through symbolic links. The last component stays as given
// (it may not exist yet, or be a link that is labelled itself). When the
// directory cannot be resolved, a copy of PATH. Released with free.
char *resolved_name(const char *path)
{
  const char *base = last_component(path);
  if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    char *whole = realpath(path, nullptr);
    return whole != nullptr ? whole : xstrdup(path);
  }
  char *dir = dir_name(path);
  char *real_dir = realpath(dir, nullptr);
  free(dir);
  if (real_dir == nullptr)
    return xstrdup(path);
  char *base_copy = static_cast<char *>(xmemdup(base, base_len(base) + 1));
  base_copy[base_len(base)] = '\0';
  char *result = file_name_concat(real_dir, base_copy, nullptr);
  free(base_copy);
  free(real_dir);
  return result;
}

// The first three colons of a context separate user, role and type; the rest
// is the range. Gives the offsets of the type and of what follows it.
bool split_context(const char *con, size_t *type_start, size_t *type_end)
{
  const char *first = strchr(con, ':');
  if (first == nullptr)
    return false;
  const char *second = strchr(first + 1, ':');
  if (second == nullptr)
    return false;
  const char *third = strchr(second + 1, ':');
  *type_start = second + 1 - con;
  *type_end = third != nullptr ? third - con : strlen(con);
  return true;
}

// CURRENT with its type replaced by that of DEFAULT_CON; DEFAULT_CON itself
// when either cannot be taken apart.
std::string with_default_type(const char *current, const char *default_con)
{
  size_t cur_start, cur_end, def_start, def_end;
  if (!split_context(current, &cur_start, &cur_end) ||
      !split_context(default_con, &def_start, &def_end))
    return default_con;
  std::string result(current, cur_start);
  result.append(default_con + def_start, def_end - def_start);
  result.append(current + cur_end);
  return result;
}

// Relabels NAME (already resolved) and, with RECURSE, what lies below it.
// Keeps going after a failure; *FIRST_ERR receives the first errno.
void restorecon_one(const std::string &name, bool recurse, bool preserve, int *first_err)
{
  auto fail = [first_err](int err) {
    if (*first_err == 0)
      *first_err = err;
  };

  struct stat st;
  if (lstat(name.c_str(), &st) != 0) {
    fail(errno);
    return;
  }

  char *def = nullptr;
  int r = facility->matchpathcon(name.c_str(), st.st_mode, &def);
  int err = errno;
  if (no_policy_entry(r, err, def)) {
    if (def != nullptr)
      facility->freecon(def);
  } else if (r < 0) {
    if (def != nullptr)
      facility->freecon(def);
    fail(err);
  } else {
    char *cur = nullptr;
    bool have_cur = facility->lgetfilecon(name.c_str(), &cur) >= 0;
    std::string target = have_cur && preserve ? with_default_type(cur, def) : std::string(def);
    // Leave a file that already carries the context alone.
    if (!have_cur || target != cur) {
      if (facility->lsetfilecon(name.c_str(), target.c_str()) < 0)
        fail(errno);
    }
    if (cur != nullptr)
      facility->freecon(cur);
    facility->freecon(def);
  }

  if (!recurse || !S_ISDIR(st.st_mode))
    return;

  // Read the whole directory before descending, so that a deep tree does not
  // hold one open stream per level.
  DIR *dir = opendir_safer(name.c_str());
  if (dir == nullptr) {
    fail(errno);
    return;
  }
  std::vector<std::string> entries;
  errno = 0;
  while (struct dirent *ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
      entries.emplace_back(ent->d_name);
    errno = 0;
  }
  if (errno != 0)
    fail(errno);
  closedir(dir);

  for (const std::string &entry : entries) {
    char *child = file_name_concat(name.c_str(), entry.c_str(), nullptr);
    restorecon_one(child, true, preserve, first_err);
    free(child);
  }
}

} // namespace

int selinux_is_enabled()
{
  return facility->is_enabled() > 0 ? 1 : 0;
}

void selinux_set_facility(const selinux_facility *f)
{
  facility = f != nullptr ? f : &platform_facility;
  first_call = true;
}

int qs_setfscreatecon(const char *con)
{
  return facility->setfscreatecon(con);
}

int qs_getfilecon(const char *file, char **con)
{
  return facility->getfilecon(file, con);
}

void qs_freecon(char *con)
{
  facility->freecon(con);
}

bool ignorable_ctx_err(int err)
{
  return err == ENOTSUP || err == ENODATA;
}

bool errno_unsupported(int err)
{
  return err == ENOTSUP || err == ENODATA;
}

void setdefaultfilecon(const char *file, const char *as_name)
{
  if (selinux_enabled != 1)
    return;

  struct stat st;
  if (lstat(file, &st) != 0)
    return;

  const char *lookup = as_name != nullptr ? as_name : file;
  if (first_call && lookup[0] == '/') {
    char *prefix = context_prefix(lookup);
    if (prefix != nullptr) {
      if (facility->matchpathcon_init_prefix != nullptr)
        facility->matchpathcon_init_prefix(nullptr, prefix);
      free(prefix);
    }
  }
  first_call = false;

  char *scontext = nullptr;
  if (facility->matchpathcon(lookup, st.st_mode, &scontext) != 0 || scontext == nullptr ||
      strcmp(scontext, "<<none>>") == 0) {
    if (scontext != nullptr)
      facility->freecon(scontext);
    return;
  }

  if (facility->lsetfilecon(file, scontext) < 0) {
    int err = errno;
    if (err != ENOTSUP)
      error(0, err, _("warning: %s: failed to change context to %s"), quotearg_colon(file),
            scontext);
  }

  facility->freecon(scontext);
}

bool set_process_security_ctx(const char *src_name, const char *dst_name, mode_t mode, bool new_dst,
                              const Context_policy *p)
{
  bool all_errors = !p->data_copy_required || p->require_preserve_context;
  bool some_errors = !all_errors && !p->reduce_diagnostics;
  auto wanted = [all_errors, some_errors](int err) {
    return all_errors || (some_errors && !errno_unsupported(err));
  };

  if (p->preserve_security_context) {
    char *con = nullptr;
    if (facility->lgetfilecon(src_name, &con) < 0) {
      int err = errno;
      if (wanted(err))
        error(0, err, _("failed to get security context of %s"), quote(src_name));
      if (p->require_preserve_context)
        return false;
      // The previous copy's context must not carry over to this one.
      restore_default_fscreatecon_or_die();
    } else {
      if (facility->setfscreatecon(con) < 0) {
        int err = errno;
        if (wanted(err))
          error(0, err, _("failed to set default file creation context to %s"), quote(con));
        if (p->require_preserve_context) {
          facility->freecon(con);
          return false;
        }
        restore_default_fscreatecon_or_die();
      }
      facility->freecon(con);
    }
  } else if (p->set_security_context && new_dst) {
    if (defaultcon(dst_name, mode) < 0) {
      int err = errno;
      if (!ignorable_ctx_err(err) && (all_errors || some_errors))
        error(0, err, _("failed to set default file creation context for %s"), quote(dst_name));
      restore_default_fscreatecon_or_die();
    }
  }
  return true;
}

void restore_default_fscreatecon_or_die()
{
  if (facility->setfscreatecon(nullptr) != 0)
    error(EXIT_FAILURE, errno, _("failed to restore the default file creation context"));
}

bool set_file_security_ctx(const char *dst_name, bool process_local, bool recurse,
                           const Context_policy *p)
{
  bool all_errors = !p->data_copy_required || p->require_preserve_context;
  bool some_errors = !all_errors && !p->reduce_diagnostics;

  if (restorecon(dst_name, recurse, process_local))
    return true;
  int err = errno;
  if (all_errors || (some_errors && !errno_unsupported(err)))
    error(0, err, _("failed to set the security context of %s"), quote(dst_name));
  return !p->require_preserve_context;
}

int defaultcon(const char *path, mode_t mode)
{
  char *name = resolved_name(path);
  char *con = nullptr;
  int r = facility->matchpathcon(name, mode, &con);
  int err = errno;
  free(name);

  if (no_policy_entry(r, err, con)) {
    // No default for this name: new files get what the system gives them
    // without a creation context, not the context a previous file needed.
    if (con != nullptr)
      facility->freecon(con);
    return facility->setfscreatecon(nullptr) < 0 ? -1 : 0;
  }
  if (r < 0) {
    if (con != nullptr)
      facility->freecon(con);
    errno = err;
    return -1;
  }
  r = facility->setfscreatecon(con);
  err = errno;
  facility->freecon(con);
  errno = err;
  return r < 0 ? -1 : 0;
}

bool restorecon(const char *path, bool recurse, bool preserve)
{
  char *name = resolved_name(path);
  int first_err = 0;
  restorecon_one(name, recurse, preserve, &first_err);
  free(name);
  if (first_err != 0) {
    errno = first_err;
    return false;
  }
  return true;
}

} // namespace qs
