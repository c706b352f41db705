// The installation driver: the run's settings and the procedures that the
// parts of the driver share. options.cc holds the table of options;
// install.cc parses, validates and runs the forms; attributes.cc gives
// owner, group, mode and times and runs the strip program; compare.cc
// decides whether -C may keep a destination; usage.cc writes the help and
// version texts.
#ifndef QS_INSTALL_H
#define QS_INSTALL_H

#include "copy.h"
#include "destination.h"
#include "iddb.h"
#include "packaging-settings.h"
#include "system.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace qs {

// --link: what each destination is made as instead of a copy. A symbolic
// link holds SOURCE as given, its canonical absolute name, or the relative
// name from the destination's canonical directory to that.
enum class Link_kind : unsigned char { none, hard, symbolic, absolute, relative };

// The settings of one run, fixed before the first operand: the command line
// as parsed, then completed by validation (modes, ids, the target). They
// come in parts by concern; a procedure takes the part it reads, or the
// whole when it reads several.

// Owner, group and modes of what is installed, and its security context.
struct Ownership_settings {
  const char *owner_name = nullptr;                                  // -o as given
  uid_t owner_id = static_cast<uid_t>(-1);                           // resolved; -1: unchanged
  const char *group_name = nullptr;                                  // -g as given
  gid_t group_id = static_cast<gid_t>(-1);                           // resolved; -1: unchanged
  const char *specified_mode = nullptr;                              // -m as given
  mode_t mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;     // of files
  mode_t dir_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH; // of -d directories
  mode_t dir_mode_bits = CHMOD_MODE_BITS;  // the bits of dir_mode enforced
  bool unprivileged = false;               // --unprivileged: owners only recorded
  const char *scontext = nullptr;          // -Z CTX, --context=CTX
  bool use_default_selinux_context = true; // the policy's default context for each file
  bool context_given = false;              // -Z or --context, whether or not it takes effect
  const char *ids_from = nullptr;          // --ids-from=DIR: DIR/passwd and DIR/group name the ids
  Id_source ids; // where names are looked up: set by get_ids from ids_from
};

// Where the files go and how an existing destination is replaced (see
// replace.h for the staged forms).
struct Placement_settings {
  bool dir_arg = false;                         // -d
  bool mkdir_and_install = false;               // -D
  Link_kind link = Link_kind::none;             // --link=KIND (where the flags leave room)
  const char *target_directory = nullptr;       // -t, or the last operand
  bool no_target_directory = false;             // -T
  bool copy_only_if_needed = false;             // -C
  bool make_backups = false;                    // -b, --backup or -S
  const char *backup_suffix_string = nullptr;   // -S, else SIMPLE_BACKUP_SUFFIX
  const char *version_control_string = nullptr; // --backup=CONTROL
  bool atomic = false;            // --atomic: each copy staged, then renamed into place
  bool all_or_nothing = false;    // --all-or-nothing: the renames wait for every operand
  bool sync = false;              // --sync: each copy, then its directory, flushed
  bool verbose_at_commit = false; // -v under --all-or-nothing: the lines wait too (validate)
};

// -s and what comes with it.
struct Strip_settings {
  bool strip_files = false;              // -s
  const char *strip_program = "strip";   // --strip-program
  bool strip_program_specified = false;  // --strip-program given
  const char *keep_debug_dir = nullptr;  // --keep-debug
  const char *objcopy_program = nullptr; // the objcopy that goes with strip_program
};

// Our run forms: the operands from a list, or a form on a whole record (see
// manifest.h).
struct Run_form_settings {
  const char *pairs_from = nullptr;       // --pairs-from
  bool pairs_zero = false;                // --zero
  unsigned long jobs = 0;                 // --jobs: pairs at the same time (0: not given)
  const char *finish_record = nullptr;    // --finish-record=FILE
  const char *verify_record = nullptr;    // --verify=FILE
  const char *uninstall_record = nullptr; // --uninstall=FILE
  // --preview: every step examines and none changes anything; each step that
  // would change something asks this and tells its -v line instead.
  bool preview = false;
  bool progress = false; // --progress: the status line, when standard error is a terminal
};

struct Install_settings {
  Ownership_settings ownership;
  Placement_settings placement;
  Packaging_settings packaging; // packaging-settings.h
  Strip_settings strip;
  Run_form_settings run_forms;
  cp_options x; // the copy engine's record (cp_option_init)
};

// The whole program: parses and validates the command line, runs one of the
// run forms and exits. Never returns.
[[noreturn]] int install_main(int argc, char **argv);

// Fills X as the driver gives it to the copy engine: regular copies created
// anew with mode 0600, links followed, no backups (the caller sets those).
void cp_option_init(cp_options *x);

// ---- attributes.cc ----

// Resolves S->owner_name and S->group_name into S->owner_id and S->group_id
// (-1 when not given). A name that is neither in the database nor a number
// is fatal ("invalid user %s", "invalid group %s"). Under --ids-from the
// database is DIR/passwd and DIR/group, read here ("cannot read %s" is
// fatal), and the record names ids by them. Under --unprivileged the
// ids stay -1, a well-formed name that is neither passes too, and what was
// given goes to the record.
void get_ids(Ownership_settings *s);

// Owner and group (when asked for), then the mode, then the default
// security context of the file DEST holds. False after reporting.
bool change_attributes(Destination &dest, const Ownership_settings &s);

// Gives the file DEST holds the access and modification times of SRC_SB.
// False after reporting.
bool change_timestamps(const struct stat *src_sb, Destination &dest);

// --clamp-mtime: an access or modification time of the file DEST holds that
// is later than EPOCH becomes EPOCH. False after reporting.
bool clamp_timestamps(Destination &dest, time_t epoch);

// Runs PROGRAM on NAME and waits for it; false after reporting a failure to
// start it, to wait for it, or its abnormal end.
bool strip(const char *name, const char *program);

// ---- compare.cc ----

// Whether MODE has bits beyond the permission bits and the file type.
bool extra_mode(mode_t mode);

// Compare mode: whether the name of DEST must be (re)made from SRC_NAME
// under S and the copy options X. When not, DEST holds the compared destination, opened without
// following a link, and it is that file that takes the attributes.
bool need_copy(const char *src_name, Destination &dest, const Ownership_settings &s,
               const cp_options &x);

// Whether the open files yield the same bytes from their positions on, read
// in blocks of 4096 bytes. A read error on either file counts as a
// difference.
bool have_same_content(int a_fd, int b_fd);

// ---- usage.cc ----

// With STATUS 0 the help text on standard output, otherwise the try-help
// line on standard error; then exit(STATUS).
[[noreturn]] void usage(int status);

// "Try '%s --help' for more information." on standard error.
void emit_try_help();

// The version text on standard output; then exit(EXIT_SUCCESS).
[[noreturn]] void version();

} // namespace qs

#endif
