// qinstall: the option table, install_main (parse options, validate, run the
// form) and the per-operand flow.
//
// A new long option touches, in this file: an enumerator and an entry of
// long_options, its case in parse_options (setting a field of
// Install_settings, declared in install.h), its checks in validate, and its
// step in install_into (the per-file flow) or in run_form.
#include "install.h"

#include "argmatch.h"
#include "backupfile.h"
#include "cleanup-signals.h"
#include "closeout.h"
#include "cp-hash.h"
#include "debuginfo.h"
#include "dirname.h"
#include "error.h"
#include "mkancesdirs.h"
#include "mkdir-p.h"
#include "modechange.h"
#include "pairs.h"
#include "prog-fprintf.h"
#include "progname.h"
#include "quotearg.h"
#include "record.h"
#include "replace.h"
#include "savewd.h"
#include "selinux.h"
#include "sync-file.h"
#include "system.h"
#include "xalloc.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {

namespace {

enum {
  PRESERVE_CONTEXT_OPTION = CHAR_MAX + 1,
  STRIP_PROGRAM_OPTION,
  HELP_OPTION,
  VERSION_OPTION,
  ATOMIC_OPTION,
  SYNC_OPTION,
  ALL_OR_NOTHING_OPTION,
  RECORD_OPTION,
  RECORD_ROOT_OPTION,
  UNPRIVILEGED_OPTION,
  CLAMP_MTIME_OPTION,
  KEEP_DEBUG_OPTION,
  PAIRS_FROM_OPTION,
  ZERO_OPTION,
  INHERIT_ACL_OPTION,
  KEEP_BACKUPS_OPTION,
  REFLINK_OPTION,
};

const struct option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, PRESERVE_CONTEXT_OPTION},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"atomic", no_argument, nullptr, ATOMIC_OPTION},
    {"sync", no_argument, nullptr, SYNC_OPTION},
    {"all-or-nothing", no_argument, nullptr, ALL_OR_NOTHING_OPTION},
    {"record", required_argument, nullptr, RECORD_OPTION},
    {"record-root", required_argument, nullptr, RECORD_ROOT_OPTION},
    {"unprivileged", no_argument, nullptr, UNPRIVILEGED_OPTION},
    {"clamp-mtime", optional_argument, nullptr, CLAMP_MTIME_OPTION},
    {"keep-debug", required_argument, nullptr, KEEP_DEBUG_OPTION},
    {"pairs-from", required_argument, nullptr, PAIRS_FROM_OPTION},
    {"zero", no_argument, nullptr, ZERO_OPTION},
    {"inherit-acl", no_argument, nullptr, INHERIT_ACL_OPTION},
    {"keep-backups", required_argument, nullptr, KEEP_BACKUPS_OPTION},
    {"reflink", optional_argument, nullptr, REFLINK_OPTION},
    {nullptr, 0, nullptr, 0},
};

// The words of --reflink, and what they select.
const char *const reflink_args[] = {"auto", "always", "never", nullptr};
const Reflink_type reflink_types[] = {REFLINK_AUTO, REFLINK_ALWAYS, REFLINK_NEVER};

// The argument of --reflink (null: auto); a bad word is fatal, with the
// list of valid words and the try-help line.
Reflink_type reflink_arg(const char *arg)
{
  if (arg == nullptr)
    return REFLINK_AUTO;
  ptrdiff_t i = __xargmatch_internal("--reflink", arg, reflink_args, reflink_types,
                                     sizeof reflink_types[0], argmatch_die);
  if (i < 0)
    exit(exit_failure);
  return reflink_types[i];
}

// The argument of --keep-backups: a decimal number of at least 1 (a larger
// number than fits is as good as no bound). Otherwise fatal, with the
// try-help line.
size_t keep_backups_arg(const char *arg)
{
  size_t n = 0;
  const char *p = arg;
  for (; '0' <= *p && *p <= '9'; p++)
    n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX : n * 10 + (*p - '0');
  if (p == arg || *p != '\0' || n == 0) {
    error(0, 0, _("invalid number of backups %s"), quote(arg));
    usage(EXIT_FAILURE);
  }
  return n;
}

// A bad word for --backup (or VERSION_CONTROL) ends the run with the
// try-help line.
[[noreturn]] void bad_argument()
{
  usage(EXIT_FAILURE);
}

// Whether FILE, the last operand, names an existing directory.
bool target_directory_operand(const char *file)
{
  const char *b = last_component(file);
  size_t blen = strlen(b);
  bool looks_like_a_dir = (blen == 0 || b[blen - 1] == '/');
  struct stat st;
  int err = (stat(file, &st) == 0 ? 0 : errno);
  bool is_a_dir = (err == 0 && S_ISDIR(st.st_mode));
  if (err != 0 && err != ENOENT)
    error(EXIT_FAILURE, err, _("failed to access %s"), quote(file));
  if (looks_like_a_dir && !is_a_dir)
    error(EXIT_FAILURE, err, _("target %s is not a directory"), quote(file));
  return is_a_dir;
}

// -t DIR: one only, and an existing directory.
void set_target_directory(Install_settings *s, const char *dir)
{
  if (s->target_directory)
    error(EXIT_FAILURE, 0, _("multiple target directories specified"));
  struct stat st;
  // DIR is getopt's argument of -t, never null (the analyzer cannot know).
  if (stat(dir, &st) != 0) // NOLINT(clang-analyzer-core.NonNullParamChecker)
    error(EXIT_FAILURE, errno, _("failed to access %s"), quote(dir));
  if (!S_ISDIR(st.st_mode))
    error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(dir));
  s->target_directory = dir;
}

// The options of the security contexts (--preserve-context, -Z).
void set_context_option(Install_settings *s, int optc)
{
  if (optc == PRESERVE_CONTEXT_OPTION) {
    if (!selinux_enabled) {
      error(0, 0, _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
      return;
    }
    s->x.preserve_security_context = true;
    s->use_default_selinux_context = false;
  } else if (selinux_enabled) {
    if (optarg)
      s->scontext = optarg;
    else
      s->x.set_security_context = true;
    s->use_default_selinux_context = false;
  } else if (optarg) {
    error(0, 0, _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
  }
}

// Our own options (beyond the traditional command line): OPTC and getopt's
// OPTARG into S. False for an option that is none of them.
bool parse_own_option(int optc, Install_settings *s)
{
  switch (optc) {
  case ATOMIC_OPTION:
    s->atomic = true;
    break;
  case SYNC_OPTION:
    s->sync = true;
    break;
  case ALL_OR_NOTHING_OPTION:
    s->all_or_nothing = true;
    s->atomic = true;
    break;
  case RECORD_OPTION:
    s->record_name = optarg;
    break;
  case RECORD_ROOT_OPTION:
    s->record_root = optarg;
    break;
  case UNPRIVILEGED_OPTION:
    s->unprivileged = true;
    break;
  case CLAMP_MTIME_OPTION:
    s->clamp_mtime = true;
    s->clamp_mtime_arg = optarg;
    break;
  case KEEP_DEBUG_OPTION:
    s->keep_debug_dir = optarg;
    break;
  case PAIRS_FROM_OPTION:
    s->pairs_from = optarg;
    break;
  case ZERO_OPTION:
    s->pairs_zero = true;
    break;
  case INHERIT_ACL_OPTION:
    s->x.inherit_acl = true;
    break;
  case KEEP_BACKUPS_OPTION:
    s->x.keep_backups = keep_backups_arg(optarg);
    break;
  case REFLINK_OPTION:
    s->x.reflink_mode = reflink_arg(optarg);
    break;
  default:
    return false;
  }
  return true;
}

// Reads the options of ARGV into *S; returns the index of the first operand.
// --help and --version act as soon as they are read.
int parse_options(int argc, char **argv, Install_settings *s)
{
  int optc;
  while ((optc = getopt_long(argc, argv, "bcCsDdg:m:o:pt:TvS:Z", long_options, nullptr)) != -1) {
    switch (optc) {
    case 'b':
      s->make_backups = true;
      if (optarg)
        s->version_control_string = optarg;
      break;
    case 'c':
      break;
    case 'C':
      s->copy_only_if_needed = true;
      break;
    case 's':
      s->strip_files = true;
      // The strip program's status must be collectable even when the caller
      // ignores SIGCHLD.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      s->strip_program = xstrdup(optarg);
      s->strip_program_specified = true;
      break;
    case 'd':
      s->dir_arg = true;
      break;
    case 'D':
      s->mkdir_and_install = true;
      break;
    case 'v':
      s->x.verbose = true;
      break;
    case 'g':
      s->group_name = optarg;
      break;
    case 'm':
      s->specified_mode = optarg;
      break;
    case 'o':
      s->owner_name = optarg;
      break;
    case 'p':
      s->x.preserve_timestamps = true;
      break;
    case 'S':
      s->make_backups = true;
      s->backup_suffix_string = optarg;
      break;
    case 't':
      set_target_directory(s, optarg);
      break;
    case 'T':
      s->no_target_directory = true;
      break;
    case PRESERVE_CONTEXT_OPTION:
    case 'Z':
      set_context_option(s, optc);
      break;
    case HELP_OPTION:
      usage(EXIT_SUCCESS);
    case VERSION_OPTION:
      version();
    default:
      if (!parse_own_option(optc, s))
        usage(EXIT_FAILURE);
    }
  }
  return optind;
}

// The operand checks of validate: their number, and the target directory
// that the last one may be. Returns the number of source operands (or of
// directories under -d).
int validate_operands(Install_settings *s, int n_files, char **file)
{
  if (s->pairs_from) {
    // The list holds the operands, each pair as with -T.
    const char *other = s->dir_arg               ? "--directory (-d)"
                        : s->target_directory    ? "--target-directory (-t)"
                        : s->no_target_directory ? "--no-target-directory (-T)"
                                                 : nullptr;
    if (other)
      error(EXIT_FAILURE, 0, _("--pairs-from cannot be combined with %s"), other);
    if (0 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[0]));
      usage(EXIT_FAILURE);
    }
    return 0;
  }

  if (n_files <= !(s->dir_arg || s->target_directory)) {
    if (n_files <= 0)
      error(0, 0, _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote(file[0]));
    usage(EXIT_FAILURE);
  }

  if (s->no_target_directory) {
    if (s->target_directory)
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (2 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[2]));
      usage(EXIT_FAILURE);
    }
  } else if (!(s->dir_arg || s->target_directory)) {
    if (2 <= n_files && target_directory_operand(file[n_files - 1]))
      s->target_directory = file[--n_files];
    else if (2 < n_files)
      error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(file[n_files - 1]));
  }
  return n_files;
}

// The settings of --record-root and --clamp-mtime, checked after the
// traditional ones.
void validate_packaging(Install_settings *s)
{
  if (s->record_root != nullptr && s->record_name == nullptr) {
    error(0, 0, _("--record-root requires --record"));
    usage(EXIT_FAILURE);
  }
  if (s->clamp_mtime) {
    // The variable is read only when the option asks for it.
    const char *epoch = s->clamp_mtime_arg;
    if (epoch == nullptr && (epoch = getenv("SOURCE_DATE_EPOCH")) == nullptr) {
      error(0, 0, _("SOURCE_DATE_EPOCH is not set"));
      usage(EXIT_FAILURE);
    }
    if (!parse_epoch(epoch, &s->clamp_epoch)) {
      error(0, 0, _("invalid time %s"), quote(epoch));
      usage(EXIT_FAILURE);
    }
  }
}

// Validation, in this order; nothing on the file system changes before it
// is complete. Completes *S (backup type, modes, ids) and returns the number
// of operands to process.
int validate(Install_settings *s, int n_files, char **file)
{
  if (s->dir_arg && s->strip_files)
    error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
  if (s->dir_arg && s->target_directory)
    error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));
  if (s->dir_arg && s->all_or_nothing)
    error(EXIT_FAILURE, 0, _("--all-or-nothing is not supported with --directory (-d)"));

  if (s->backup_suffix_string)
    simple_backup_suffix = xstrdup(s->backup_suffix_string);
  s->x.backup_type =
      (s->make_backups ? xget_version(_("backup type"), s->version_control_string) : no_backups);

  if (s->x.preserve_security_context && (s->x.set_security_context || s->scontext))
    error(EXIT_FAILURE, 0, _("cannot set target context and preserve it"));
  if (s->scontext && qs_setfscreatecon(s->scontext) < 0)
    error(EXIT_FAILURE, errno, _("failed to set default file creation context to %s"),
          quote(s->scontext));

  n_files = validate_operands(s, n_files, file);

  if (s->specified_mode) {
    mode_change *change = mode_compile(s->specified_mode);
    if (!change)
      error(EXIT_FAILURE, 0, _("invalid mode %s"), quote(s->specified_mode));
    s->mode = mode_adjust(0, false, 0, change, nullptr);
    s->dir_mode = mode_adjust(0, true, 0, change, &s->dir_mode_bits);
    free(change);
  }

  if (s->strip_program_specified && !s->strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (s->keep_debug_dir && !s->strip_files)
    error(0, 0, _("WARNING: ignoring --keep-debug option as -s option was not specified"));
  if (s->pairs_zero && !s->pairs_from)
    error(0, 0, _("WARNING: ignoring --zero option as --pairs-from option was not specified"));

  if (s->copy_only_if_needed && s->x.preserve_timestamps) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s->copy_only_if_needed && s->strip_files) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s->copy_only_if_needed && extra_mode(s->mode))
    error(
        0, 0,
        _("the --compare (-C) option is ignored when you specify a mode with non-permission bits"));

  get_ids(s);
  if (s->keep_debug_dir && s->strip_files)
    s->objcopy_program = xstrdup(objcopy_program(s->strip_program).c_str());
  validate_packaging(s);
  // Before the first operand: a record that cannot be opened stops the run.
  if (s->record_name != nullptr)
    record_open(s->record_name, s->record_root);
  return n_files;
}

// ---- Per-operand procedures ----

// Copies FROM to the name of DEST unless compare mode finds it up to date;
// either way DEST then holds the file that takes the attributes.
bool copy_file(const char *from, Destination &dest, const Install_settings &s)
{
  if (s.copy_only_if_needed && !need_copy(from, dest, s))
    return true;
  bool copy_into_self;
  return copy(from, dest, false, &s.x, &copy_into_self, nullptr);
}

// Queues the record's entry of the file DEST holds, with its final status.
bool record_destination(Destination &dest, const Install_settings &s)
{
  struct stat final;
  if (dest.stat(&final) != 0) {
    error(0, errno, _("cannot write record %s"), quote(s.record_name));
    return false;
  }
  record_file(dest.name(), final);
  return true;
}

// Ends an operand for the record: its entries are written when it
// succeeded (OK), dropped otherwise. Whether it succeeded after all.
bool record_operand(bool ok)
{
  if (!ok) {
    record_discard();
    return false;
  }
  return record_commit();
}

// Removes the copy DEST holds after its strip step failed; false, or the
// end of the run when it cannot be removed.
bool abandon_stripped(Destination &dest)
{
  if (!dest.abandon())
    error(EXIT_FAILURE, errno, _("cannot unlink %s"), dest.name());
  return false;
}

// -s: the strip program on the copy; with --keep-debug, the debug file made
// before it and linked after it. A failure removes the copy. A staged copy
// is worked on under its temporary name.
bool strip_step(Destination &dest, const Install_settings &s)
{
  DebugFile debug;
  if (s.keep_debug_dir && !debug_file_begin(s.keep_debug_dir, s.objcopy_program, dest.made_name(),
                                            dest.fd(), dest.name(), &debug))
    return abandon_stripped(dest);
  // The debug file is recorded with the copy, so it must lie where the
  // copy may.
  if (s.keep_debug_dir && !record_check(debug.name.c_str()))
    return abandon_stripped(dest);
  bool stripped = strip(dest.made_name(), s.strip_program);
  // The strip program may have replaced the file.
  dest.recheck_after_replacement();
  if (!stripped)
    return abandon_stripped(dest);
  if (s.keep_debug_dir) {
    bool linked = debug_file_end(s.objcopy_program, dest.made_name(), &debug);
    // So may objcopy.
    dest.recheck_after_replacement();
    if (!linked)
      return abandon_stripped(dest);
    record_file(debug.name.c_str(), debug.status);
  }
  return true;
}

// The steps of one file after the source's status FROM_SB (under -p): copy,
// strip, times, then owner, group and mode, all on the file DEST holds.
bool install_into(const char *from, const struct stat &from_sb, Destination &dest,
                  const Install_settings &s)
{
  if (!copy_file(from, dest, s))
    return false;
  if (s.strip_files && !strip_step(dest, s))
    return false;
  if (s.x.preserve_timestamps && (s.strip_files || !S_ISREG(from_sb.st_mode)) &&
      !change_timestamps(&from_sb, dest))
    return false;
  // A destination that -C keeps is not touched.
  if (s.clamp_mtime && dest.created() && !clamp_timestamps(dest, s.clamp_epoch))
    return false;
  if (!change_attributes(dest, s) || (s.sync && dest.created() && !dest.sync()))
    return false;
  return !record_active() || record_destination(dest, s);
}

// Ends DEST after its steps went well (OK) or not: a staged copy is renamed
// into place, or under --all-or-nothing handed to the ledger; under --sync
// the directory that now holds a new name is synced. False after reporting.
// A file is at its final name only once this returns true without the
// ledger, or once ledger_commit has succeeded: whatever reports installed
// files belongs after those two (the record's entries wait for the ledger
// through record_defer).
bool put_in_place(const char *from, Destination &dest, bool ok, const Install_settings &s)
{
  bool made = dest.created();
  if (s.all_or_nothing && ok && made)
    return dest.commit_later(from);
  if (!dest.finish(ok) || !ok)
    return false;
  if (s.sync && made && sync_parent_dir(dest.name()) != 0) {
    int err = errno;
    char *dir = dir_name(dest.name());
    error(0, err, _("failed to sync %s"), quote(dir));
    free(dir);
    return false;
  }
  return true;
}

// FACTS, when not null, describe the directory that TO is made in.
bool install_file_in_file(const char *from, const char *to, const Install_settings &s,
                          const Dir_facts *facts = nullptr)
{
  if (!record_check(to))
    return record_operand(false);
  struct stat from_sb {};
  if (s.x.preserve_timestamps && stat(from, &from_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(from));
    return record_operand(false);
  }
  if (s.all_or_nothing && ledger_has(to)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, to), quote_n(1, from));
    return record_operand(false);
  }
  Destination dest(to, s.atomic ? Placement::temporary : Placement::final_name);
  dest.use_dir_facts(facts);
  bool ok = install_into(from, from_sb, dest, s);
  return record_operand(put_in_place(from, dest, ok, s));
}

// OPTIONS is the run's Install_settings.
void announce_mkdir(const char *dir, void *options)
{
  const Install_settings *s = static_cast<const Install_settings *>(options);
  if (s->x.verbose || s->verbose_at_commit)
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
}

// Set when a directory made for the current operand could not be synced.
bool dir_sync_failed;

// Under --sync, the directory just made as NAME (as the current directory
// reaches it) and its parent.
void sync_made_dir(const char *name, const Install_settings *s)
{
  if (!s->sync)
    return;
  char *failed;
  if (sync_new_dir(name, &failed) != 0) {
    error(0, errno, _("failed to sync %s"), quote(failed));
    free(failed);
    dir_sync_failed = true;
  }
}

// Queues the record's entry of the ancestor DIR, just made as COMPONENT of
// the working directory.
void record_ancestor(const char *dir, const char *component)
{
  struct stat st;
  if (fstatat(AT_FDCWD, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    record_dir(dir, st, false);
  record_commit_in_child();
}

int make_ancestor(const char *dir, const char *component, void *options)
{
  int r = mkdir(component, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
  if (r == 0) {
    sync_made_dir(component, static_cast<const Install_settings *>(options));
    announce_mkdir(dir, options);
    if (record_active())
      record_ancestor(dir, component);
  }
  return r;
}

// The announcement of the final directory of -d, right after it was made:
// the current directory is then the one that holds it, unless the name is
// absolute.
void announce_made_dir(const char *dir, void *options)
{
  sync_made_dir(dir[0] == '/' ? dir : last_component(dir),
                static_cast<const Install_settings *>(options));
  announce_mkdir(dir, options);
}

bool install_file_in_file_parents(const char *from, char *to, const Install_settings &s)
{
  if (!record_check(to))
    return false;
  bool save_working_directory = !(from[0] == '/' && to[0] == '/');
  int status = EXIT_SUCCESS;

  struct savewd wd;
  savewd_init(&wd);
  if (!save_working_directory)
    savewd_finish(&wd);

  dir_sync_failed = false;
  if (mkancesdirs(to, &wd, make_ancestor, const_cast<Install_settings *>(&s)) == -1) {
    error(0, errno, _("cannot create directory %s"), to);
    status = EXIT_FAILURE;
  }

  if (save_working_directory) {
    int restore_result = savewd_restore(&wd, status);
    int restore_errno = errno;
    savewd_finish(&wd);
    if (EXIT_SUCCESS < restore_result)
      return record_operand(false);
    if (restore_result < 0 && status == EXIT_SUCCESS) {
      error(0, restore_errno, _("cannot create directory %s"), to);
      return record_operand(false);
    }
  }

  if (status != EXIT_SUCCESS || dir_sync_failed)
    return record_operand(false);
  return install_file_in_file(from, to, s);
}

// The facts of the directory DIR, which receives the files of the run: read
// when its first file is installed (so after anything the run made), and
// kept for the others.
const Dir_facts *facts_of(const char *dir)
{
  static const char *read_for;
  static Dir_facts facts;
  if (read_for == nullptr || strcmp(read_for, dir) != 0) {
    read_dir_facts(dir, &facts);
    read_for = dir;
  }
  return &facts;
}

bool install_file_in_dir(const char *from, const char *to_dir, const Install_settings &s)
{
  const char *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  // The strip program runs as this user and could change the directory
  // between files: with it, every file is asked on its own.
  bool ret = install_file_in_file(from, to, s, s.strip_files ? nullptr : facts_of(to_dir));
  free(to);
  return ret;
}

// The list of --pairs-from cannot be read (ERR; NUL_IN_NAME: a name holds a
// null byte): the end of the run, and under --all-or-nothing of every pair
// staged so far.
void list_unreadable(const Install_settings &s, int err, bool nul_in_name)
{
  if (s.all_or_nothing)
    ledger_abandon();
  if (nul_in_name)
    error(EXIT_FAILURE, 0, _("%s holds a name with a null byte; use --zero for such a list"),
          quote(s.pairs_from));
  error(EXIT_FAILURE, err, _("cannot read %s"), quote(s.pairs_from));
}

// Installs each SOURCE, DEST pair of names read from LIST as -T SOURCE DEST
// would, into the same set of just-created destinations; false when a pair
// failed or the last source has no destination. Ends the run when the list
// cannot be read.
bool install_pairs(NameList &list, Install_settings *s)
{
  dest_info_init(&s->x);
  bool ok = true;
  std::string from, to;
  for (;;) {
    int r = list.next(from);
    if (r == 1 && (r = list.next(to)) == 0) {
      error(0, 0, _("missing destination file operand after %s"), quote(from.c_str()));
      ok = false;
    }
    if (r < 0)
      list_unreadable(*s, errno, r == -2);
    if (r == 0)
      break;
    if (!(s->mkdir_and_install ? install_file_in_file_parents(from.c_str(), to.data(), *s)
                               : install_file_in_file(from.c_str(), to.c_str(), *s)))
      ok = false;
  }
  if (list.close() != 0)
    list_unreadable(*s, errno, false);
  return ok;
}

int process_dir(char *dir, struct savewd *wd, void *options)
{
  const Install_settings *s = static_cast<const Install_settings *>(options);
  if (!record_check(dir))
    return EXIT_FAILURE;
  dir_sync_failed = false;
  bool ok = make_dir_parents(dir, wd, make_ancestor, options, s->dir_mode,
                             s->sync ? announce_made_dir : announce_mkdir, s->dir_mode_bits,
                             s->owner_id, s->group_id, false);
  ok = ok && !dir_sync_failed;
  if (record_active()) {
    if (savewd_delegating(wd)) {
      // The child process that does the work records it.
      record_discard();
    } else {
      struct stat st;
      if (ok && record_stat_dir(dir, true, &st) != 0) {
        error(0, errno, _("cannot write record %s"), quote(s->record_name));
        ok = false;
      }
      if (ok)
        record_dir(dir, st, true);
      ok = record_operand(ok);
    }
  }
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Runs the form that S selects on the N_FILES operands FILE; the exit
// status.
int run_form(Install_settings *s, int n_files, char **file)
{
  if (s->dir_arg)
    return savewd_process_files(n_files, file, process_dir, s);

  if (s->atomic) {
    // Without the handlers a signal would leave the temporary files: the
    // run goes on all the same, as it would without --atomic.
    cleanup_signals_install();
    if (s->all_or_nothing) {
      s->verbose_at_commit = s->x.verbose;
      s->x.verbose = false;
      record_defer(true);
    }
  }

  NameList pairs;
  if (s->pairs_from && pairs.open(s->pairs_from, s->pairs_zero) != 0)
    error(EXIT_FAILURE, errno, _("cannot read %s"), quote(s->pairs_from));

  int exit_status = EXIT_SUCCESS;
  hash_init();
  if (s->pairs_from) {
    if (!install_pairs(pairs, s))
      exit_status = EXIT_FAILURE;
  } else if (!s->target_directory) {
    if (!(s->mkdir_and_install ? install_file_in_file_parents(file[0], file[1], *s)
                               : install_file_in_file(file[0], file[1], *s)))
      exit_status = EXIT_FAILURE;
  } else {
    dest_info_init(&s->x);
    for (int i = 0; i < n_files; i++)
      if (!install_file_in_dir(file[i], s->target_directory, *s))
        exit_status = EXIT_FAILURE;
  }
  if (s->all_or_nothing) {
    if (exit_status != EXIT_SUCCESS)
      ledger_abandon();
    else if (!ledger_commit(s->verbose_at_commit, s->sync))
      exit_status = EXIT_FAILURE;
    // The record lists the run's files only once they are all in place.
    record_defer(false);
    if (exit_status != EXIT_SUCCESS)
      record_discard();
    else if (!record_commit())
      exit_status = EXIT_FAILURE;
  }
  return exit_status;
}

} // namespace

void cp_option_init(cp_options *x)
{
  cp_options_default(x);
  x->copy_as_regular = true;
  x->reflink_mode = REFLINK_NEVER;
  x->dereference = DEREF_ALWAYS;
  x->unlink_dest_before_opening = true;
  x->unlink_dest_after_failed_open = false;
  x->hard_link = false;
  x->interactive = I_UNSPECIFIED;
  x->move_mode = false;
  x->one_file_system = false;
  x->preserve_ownership = false;
  x->preserve_links = false;
  x->preserve_mode = false;
  x->preserve_timestamps = false;
  x->explicit_no_preserve_mode = false;
  x->reduce_diagnostics = false;
  x->data_copy_required = true;
  x->require_preserve = false;
  x->require_preserve_xattr = false;
  x->recursive = false;
  x->sparse_mode = SPARSE_AUTO;
  x->symbolic_link = false;
  x->backup_type = no_backups;
  // The copy stays private to its owner until its final mode is set.
  x->set_mode = true;
  x->mode = S_IRUSR | S_IWUSR;
  x->stdin_tty = false;
  x->open_dangling_dest_symlink = false;
  x->update = false;
  x->require_preserve_context = false;
  x->preserve_security_context = false;
  x->set_security_context = false;
  x->preserve_xattr = false;
  x->verbose = false;
  x->dest_info = nullptr;
  x->src_info = nullptr;
}

int install_main(int argc, char **argv)
{
  selinux_enabled = selinux_is_enabled();

  set_program_name(argv[0]);
  // Only the categories the program consults come from the environment: the
  // character type (quoting, the catalogue's conversion) and the messages.
  // Loading the others costs every start a file each and changes nothing.
  setlocale(LC_CTYPE, "");
  setlocale(LC_MESSAGES, "");
  bindtextdomain(PACKAGE, LOCALEDIR);
  textdomain(PACKAGE);
  atexit(close_stdin);
  xalloc_install_new_handler();
  argmatch_die = bad_argument;

  // The settings live to the end of the process: the copy engine keeps
  // pointers into them.
  static Install_settings s;
  cp_option_init(&s.x);
  umask(0);
  s.backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");

  int first = parse_options(argc, argv, &s);
  int n_files = validate(&s, argc - first, argv + first);
  exit(run_form(&s, n_files, argv + first));
}

} // namespace qs
