// Security contexts: the driver's and the copy engine's context steps, and
// the table through which every call of the security-context facility goes.
#ifndef QS_SELINUX_H
#define QS_SELINUX_H

#include <sys/types.h>

namespace qs {

// What the context steps of one copy do and which of their failures they
// report: the fields of the copy options that they read (copy.cc fills it
// from its cp_options).
struct Context_policy {
  bool preserve_security_context = false; // the source's context for the copy
  bool set_security_context = false;      // the policy's default for a new copy
  bool require_preserve_context = false;  // a context that cannot be used fails the copy
  bool data_copy_required = true;         // false: every failure is reported
  bool reduce_diagnostics = false;        // leaves out the failures of an unsupported facility
};

// The facility's calls. Results follow the SELinux library: 0 (or more) on
// success, negative with errno on failure; contexts handed out are released
// with freecon. matchpathcon_init_prefix may be null where the platform lacks it.
struct selinux_facility {
  int (*is_enabled)();                                            // > 0 when enabled
  int (*setfscreatecon)(const char *con);                         // null con: the default again
  int (*getfilecon)(const char *file, char **con);                // follows symbolic links
  int (*lgetfilecon)(const char *file, char **con);               // the name itself
  int (*matchpathcon)(const char *file, mode_t mode, char **con); // policy default
  int (*lsetfilecon)(const char *file, const char *con);          // the name itself
  void (*freecon)(char *con);
  int (*matchpathcon_init_prefix)(const char *path, const char *prefix);
};

// 1 when the facility is enabled, 0 otherwise. Starts at 0; the driver sets it
// once at start-up from selinux_is_enabled().
extern int selinux_enabled;

// Asks the facility whether it is enabled: 1 or 0. Always 0 in a build
// without the facility.
int selinux_is_enabled();

// Replaces the facility table (tests install a fake policy with it); null
// restores the platform's own. Also rearms setdefaultfilecon's one-time
// prefix step. The table must outlive its use.
void selinux_set_facility(const selinux_facility *facility);

// Thin wrappers over the facility for the driver and compare mode; results as
// the facility's (in a build without it: -1 with ENOTSUP, freecon does nothing).
int qs_setfscreatecon(const char *con);
int qs_getfilecon(const char *file, char **con);
void qs_freecon(char *con);

// Gives the installed FILE the policy's default context for its name (or
// for AS_NAME, when not null: the final name of a file still under a
// temporary one). Does nothing unless selinux_enabled is 1, FILE exists and
// the policy has a context for it; failures are warnings (silent for
// ENOTSUP).
void setdefaultfilecon(const char *file, const char *as_name = nullptr);

// Prepares the process's file-creation context before DST_NAME is created
// from SRC_NAME (of mode MODE): the source's context under
// P->preserve_security_context, the destination's default under
// P->set_security_context when NEW_DST. Failures are reported (except ENOTSUP
// and ENODATA with this program's policy); false only when
// P->require_preserve_context and the source's context could not be used.
bool set_process_security_ctx(const char *src_name, const char *dst_name, mode_t mode, bool new_dst,
                              const Context_policy *p);

// Resets the process's file-creation context to the default; a failure ends
// the run with status 1.
void restore_default_fscreatecon_or_die();

// Gives the existing DST_NAME (and, with RECURSE, everything below it) the
// policy's default context through restorecon, keeping the user, role and
// range of its current context when PROCESS_LOCAL. A failure is reported
// (except ENOTSUP and ENODATA with this program's policy); false only when it
// failed and P->require_preserve_context.
bool set_file_security_ctx(const char *dst_name, bool process_local, bool recurse,
                           const Context_policy *p);

// True exactly when ERR is ENOTSUP or ENODATA: a context failure that the
// copy engine need not report.
bool ignorable_ctx_err(int err);
bool errno_unsupported(int err);

// Sets the process's file-creation context to the policy's default for a file
// of type MODE at PATH (which need not exist yet); with no policy entry for
// PATH, the creation context becomes the default. 0 on success, -1 with errno.
int defaultcon(const char *path, mode_t mode);

// Sets the context of the existing PATH (not following a symbolic link; with
// RECURSE, also of everything below a directory) to the policy's default; with
// PRESERVE only the type changes and the file's user, role and range stay.
// Files the policy has no entry for are left alone. False with errno (the
// first failure) when any file could not be relabelled.
bool restorecon(const char *path, bool recurse, bool preserve);

} // namespace qs

#endif
