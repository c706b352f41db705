// qinstall: install_main (parse options, validate, run the form) and the
// per-operand flow.
//
// A new long option touches, in this file: its case in parse_options
// (setting a field of the part of Install_settings it belongs to, declared
// in install.h; its row is in the table of options.cc), its checks in
// validate, and its step in install_into (the per-file flow) or in
// run_form.
#include "install.h"

#include "argmatch.h"
#include "backupfile.h"
#include "cleanup-signals.h"
#include "closeout.h"
#include "cp-hash.h"
#include "debuginfo.h"
#include "digest.h"
#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "jobs.h"
#include "locale-init.h"
#include "manifest.h"
#include "mkancesdirs.h"
#include "mkdir-p.h"
#include "modechange.h"
#include "options.h"
#include "pairs.h"
#include "preview.h"
#include "private-dir.h"
#include "prog-fprintf.h"
#include "progname.h"
#include "progress.h"
#include "quotearg.h"
#include "record.h"
#include "replace.h"
#include "savewd.h"
#include "selinux.h"
#include "sync-file.h"
#include "system.h"
#include "unending.h"
#include "xalloc.h"
#include "xstrtol.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {

namespace {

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

// The words of --link, and what they select.
const char *const link_args[] = {"hard", "symbolic", "absolute", "relative", nullptr};
const Link_kind link_kinds[] = {Link_kind::hard, Link_kind::symbolic, Link_kind::absolute,
                                Link_kind::relative};

// The argument of --link; a bad word is fatal, with the list of valid words
// and the try-help line.
Link_kind link_arg(const char *arg)
{
  ptrdiff_t i = __xargmatch_internal("--link", arg, link_args, link_kinds, sizeof link_kinds[0],
                                     argmatch_die);
  if (i < 0)
    exit(exit_failure);
  return link_kinds[i];
}

// The argument of --keep-backups: a decimal number of at least 1 (a larger
// number than fits is as good as no bound). Otherwise fatal, with the
// try-help line.
size_t keep_backups_arg(const char *arg)
{
  unsigned long long n;
  if (!decimal_count(arg, SIZE_MAX, &n)) {
    error(0, 0, _("invalid number of backups %s"), quote(arg));
    usage(EXIT_FAILURE);
  }
  return n;
}

// The words of --record-digest, and what they select.
const char *const digest_args[] = {"sha256", "sha512", nullptr};
const Digest_algo digest_algos[] = {Digest_algo::sha256, Digest_algo::sha512};

// The argument of --record-digest (null: sha256); a bad word is fatal, with
// the list of valid words and the try-help line.
Digest_algo digest_arg(const char *arg)
{
  if (arg == nullptr)
    return Digest_algo::sha256;
  ptrdiff_t i = __xargmatch_internal("--record-digest", arg, digest_args, digest_algos,
                                     sizeof digest_algos[0], argmatch_die);
  if (i < 0)
    exit(exit_failure);
  return digest_algos[i];
}

// The directory argument DIR of OPTION: an empty name is fatal, with the
// try-help line.
const char *directory_arg(const char *option, const char *dir)
{
  // DIR is getopt's argument of a required_argument option, never null (the
  // analyzer cannot know).
  if (*dir == '\0') { // NOLINT(clang-analyzer-core.NullDereference)
    error(0, 0, _("empty directory name for %s"), option);
    usage(EXIT_FAILURE);
  }
  return dir;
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
void set_target_directory(Placement_settings *p, const char *dir)
{
  if (p->target_directory)
    error(EXIT_FAILURE, 0, _("multiple target directories specified"));
  struct stat st;
  // DIR is getopt's argument of -t, never null (the analyzer cannot know).
  if (stat(dir, &st) != 0) // NOLINT(clang-analyzer-core.NonNullParamChecker)
    error(EXIT_FAILURE, errno, _("failed to access %s"), quote(dir));
  if (!S_ISDIR(st.st_mode))
    error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(dir));
  p->target_directory = dir;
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
    s->ownership.use_default_selinux_context = false;
    return;
  }
  s->ownership.context_given = true;
  if (selinux_enabled) {
    if (optarg)
      s->ownership.scontext = optarg;
    else
      s->x.set_security_context = true;
    s->ownership.use_default_selinux_context = false;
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
    s->placement.atomic = true;
    break;
  case SYNC_OPTION:
    s->placement.sync = true;
    break;
  case ALL_OR_NOTHING_OPTION:
    s->placement.all_or_nothing = true;
    s->placement.atomic = true;
    break;
  case RECORD_OPTION:
    s->packaging.record_name = optarg;
    break;
  case RECORD_ROOT_OPTION:
    s->packaging.record_root = directory_arg("--record-root", optarg);
    break;
  case UNPRIVILEGED_OPTION:
    s->ownership.unprivileged = true;
    break;
  case CLAMP_MTIME_OPTION:
    s->packaging.clamp_mtime = true;
    s->packaging.clamp_mtime_arg = optarg;
    break;
  case KEEP_DEBUG_OPTION:
    s->strip.keep_debug_dir = directory_arg("--keep-debug", optarg);
    break;
  case PAIRS_FROM_OPTION:
    s->run_forms.pairs_from = optarg;
    break;
  case ZERO_OPTION:
    s->run_forms.pairs_zero = true;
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
  case RECORD_DIGEST_OPTION:
    s->packaging.record_digest = digest_arg(optarg);
    break;
  case RECORD_TAGS_OPTION:
    s->packaging.record_tags = optarg;
    break;
  case FINISH_RECORD_OPTION:
    s->run_forms.finish_record = optarg;
    break;
  case VERIFY_OPTION:
    s->run_forms.verify_record = optarg;
    break;
  case UNINSTALL_OPTION:
    s->run_forms.uninstall_record = optarg;
    break;
  case LINK_OPTION:
    s->placement.link = link_arg(optarg);
    break;
  case IDS_FROM_OPTION:
    s->ownership.ids_from = directory_arg("--ids-from", optarg);
    break;
  case PREVIEW_OPTION:
    s->run_forms.preview = true;
    break;
  case PROGRESS_OPTION:
    s->run_forms.progress = true;
    break;
  case JOBS_OPTION:
    s->run_forms.jobs = jobs_arg(optarg);
    break;
  default:
    return false;
  }
  return true;
}

// getopt's message about the option it refused, in the locale's language:
// the locale is set up only now, so the options are read once more from the
// start with getopt's messages on, up to that option. Those before it were
// accepted; nothing but the message is taken from the second reading.
void report_refused_option(int argc, char **argv)
{
  locale_ensure();
  opterr = 1;
  optind = 0;
  for (int c = 0; c != '?' && c != -1;)
    c = getopt_long(argc, argv, short_options(), long_options(), nullptr);
}

// Reads the options of ARGV into *S; returns the index of the first operand.
// --help and --version act as soon as they are read.
int parse_options(int argc, char **argv, Install_settings *s)
{
  // A refused option is reported by report_refused_option.
  opterr = 0;
  int optc;
  while ((optc = getopt_long(argc, argv, short_options(), long_options(), nullptr)) != -1) {
    switch (optc) {
    case 'b':
      s->placement.make_backups = true;
      if (optarg)
        s->placement.version_control_string = optarg;
      break;
    case 'c':
      break;
    case 'C':
      s->placement.copy_only_if_needed = true;
      break;
    case 's':
      s->strip.strip_files = true;
      // The strip program's status must be collectable even when the caller
      // ignores SIGCHLD.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      s->strip.strip_program = xstrdup(optarg);
      s->strip.strip_program_specified = true;
      break;
    case 'd':
      s->placement.dir_arg = true;
      break;
    case 'D':
      s->placement.mkdir_and_install = true;
      break;
    case 'v':
      s->x.verbose = true;
      break;
    case 'g':
      s->ownership.group_name = optarg;
      break;
    case 'm':
      s->ownership.specified_mode = optarg;
      break;
    case 'o':
      s->ownership.owner_name = optarg;
      break;
    case 'p':
      s->x.preserve_timestamps = true;
      break;
    case 'S':
      s->placement.make_backups = true;
      s->placement.backup_suffix_string = optarg;
      break;
    case 't':
      set_target_directory(&s->placement, optarg);
      break;
    case 'T':
      s->placement.no_target_directory = true;
      break;
    case PRESERVE_CONTEXT_OPTION:
    case 'Z':
      set_context_option(s, optc);
      break;
    case HELP_OPTION:
      usage(EXIT_SUCCESS);
    case VERSION_OPTION:
      version();
    case '?':
      report_refused_option(argc, argv);
      usage(EXIT_FAILURE);
    default:
      if (!parse_own_option(optc, s))
        usage(EXIT_FAILURE);
    }
  }
  return optind;
}

// The option of the run form that works on a whole record (--finish-record,
// --verify, --uninstall) that F selects, or null.
const char *manifest_form(const Run_form_settings &f)
{
  return f.finish_record      ? "--finish-record"
         : f.verify_record    ? "--verify"
         : f.uninstall_record ? "--uninstall"
                              : nullptr;
}

// A run form on a whole record stands alone: no operands, and none of the
// options of the other forms (nor a second such form).
void validate_manifest_form(const Install_settings &s, int n_files, char **file)
{
  const char *form = manifest_form(s.run_forms);
  const char *other =
      s.run_forms.finish_record && s.run_forms.verify_record ? "--verify"
      : s.run_forms.uninstall_record && (s.run_forms.finish_record || s.run_forms.verify_record)
          ? "--uninstall"
      : s.placement.dir_arg             ? "--directory (-d)"
      : s.placement.target_directory    ? "--target-directory (-t)"
      : s.placement.no_target_directory ? "--no-target-directory (-T)"
      : s.run_forms.pairs_from          ? "--pairs-from"
      : s.packaging.record_name         ? "--record"
                                        : nullptr;
  if (other) {
    error(0, 0, _("%s cannot be combined with %s"), form, other);
    usage(EXIT_FAILURE);
  }
  if (0 < n_files) {
    error(0, 0, _("extra operand %s"), quote(file[0]));
    usage(EXIT_FAILURE);
  }
}

// The operand checks of validate: their number, and the target directory
// that the last one may be. Returns the number of source operands (or of
// directories under -d).
int validate_operands(Install_settings *s, int n_files, char **file)
{
  if (s->run_forms.jobs != 0 && s->run_forms.pairs_from == nullptr) {
    error(0, 0, _("--jobs requires --pairs-from"));
    usage(EXIT_FAILURE);
  }
  if (manifest_form(s->run_forms) != nullptr) {
    validate_manifest_form(*s, n_files, file);
    return 0;
  }
  if (s->run_forms.pairs_from) {
    // The list holds the operands, each pair as with -T.
    const char *other = s->placement.dir_arg               ? "--directory (-d)"
                        : s->placement.target_directory    ? "--target-directory (-t)"
                        : s->placement.no_target_directory ? "--no-target-directory (-T)"
                                                           : nullptr;
    if (other)
      error(EXIT_FAILURE, 0, _("--pairs-from cannot be combined with %s"), other);
    if (0 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[0]));
      usage(EXIT_FAILURE);
    }
    return 0;
  }

  if (n_files <= !(s->placement.dir_arg || s->placement.target_directory)) {
    if (n_files <= 0)
      error(0, 0, _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote(file[0]));
    usage(EXIT_FAILURE);
  }

  if (s->placement.no_target_directory) {
    if (s->placement.target_directory)
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (2 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[2]));
      usage(EXIT_FAILURE);
    }
  } else if (!(s->placement.dir_arg || s->placement.target_directory)) {
    if (2 <= n_files && target_directory_operand(file[n_files - 1]))
      s->placement.target_directory = file[--n_files];
    else if (2 < n_files)
      error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(file[n_files - 1]));
  }
  return n_files;
}

// The settings of --record-root and --clamp-mtime, checked after the
// traditional ones.
void validate_packaging(Packaging_settings *p, const Run_form_settings &f)
{
  bool manifest = manifest_form(f) != nullptr;
  if (p->record_root != nullptr && p->record_name == nullptr && !manifest) {
    error(0, 0, _("--record-root requires --record"));
    usage(EXIT_FAILURE);
  }
  // --finish-record computes the digests itself.
  if (p->record_digest != Digest_algo::none && p->record_name == nullptr &&
      f.finish_record == nullptr) {
    error(0, 0, _("--record-digest requires --record"));
    usage(EXIT_FAILURE);
  }
  if (p->record_tags != nullptr && p->record_name == nullptr && f.finish_record == nullptr) {
    error(0, 0, _("--record-tags requires --record"));
    usage(EXIT_FAILURE);
  }
  // The library is loaded only when digests are asked for, and before
  // anything is installed: a run that cannot compute them does nothing.
  std::string why;
  if (p->record_digest != Digest_algo::none && !digest_load(&why))
    error(EXIT_FAILURE, 0, _("cannot compute digests: %s"), why.c_str());
  if (p->clamp_mtime) {
    // The variable is read only when the option asks for it.
    const char *epoch = p->clamp_mtime_arg;
    if (epoch == nullptr && (epoch = getenv("SOURCE_DATE_EPOCH")) == nullptr) {
      error(0, 0, _("SOURCE_DATE_EPOCH is not set"));
      usage(EXIT_FAILURE);
    }
    if (!parse_epoch(epoch, &p->clamp_epoch)) {
      if (p->clamp_mtime_arg != nullptr)
        error(0, 0, _("invalid time %s"), quote(epoch));
      else
        error(0, 0, _("invalid SOURCE_DATE_EPOCH %s"), quote(epoch));
      usage(EXIT_FAILURE);
    }
  }
}

// The options that --link cannot go with: for a hard link every one that
// would change the inode it shares with its source, for a symbolic link
// those that work on data. Fatal, with the try-help line.
void validate_link(const Install_settings &s)
{
  if (s.placement.link == Link_kind::none)
    return;
  if (s.placement.dir_arg) {
    error(0, 0, _("--link cannot be combined with --directory (-d)"));
    usage(EXIT_FAILURE);
  }
  bool reflink = s.x.reflink_mode != REFLINK_NEVER;
  if (s.placement.link == Link_kind::hard) {
    const char *other = s.ownership.specified_mode  ? "--mode (-m)"
                        : s.ownership.owner_name    ? "--owner (-o)"
                        : s.ownership.group_name    ? "--group (-g)"
                        : s.x.preserve_timestamps   ? "--preserve-timestamps (-p)"
                        : s.strip.strip_files       ? "--strip (-s)"
                        : s.ownership.context_given ? "--context (-Z)"
                        : s.packaging.clamp_mtime   ? "--clamp-mtime"
                        : s.x.inherit_acl           ? "--inherit-acl"
                        : reflink                   ? "--reflink"
                        : s.strip.keep_debug_dir    ? "--keep-debug"
                                                    : nullptr;
    if (other) {
      error(0, 0, _("--link=hard cannot be combined with %s"), other);
      usage(EXIT_FAILURE);
    }
  }
  const char *other = s.strip.strip_files      ? "--strip (-s)"
                      : s.strip.keep_debug_dir ? "--keep-debug"
                      : reflink                ? "--reflink"
                      : s.x.inherit_acl        ? "--inherit-acl"
                                               : nullptr;
  if (other) {
    error(0, 0, _("--link cannot be combined with %s"), other);
    usage(EXIT_FAILURE);
  }
}

// The -v lines of a preview of --all-or-nothing, told at the end when every
// operand would succeed.
Unending<std::string> preview_held_lines_;
std::string &preview_held_lines = preview_held_lines_.value();

// Validation, in this order; nothing on the file system changes before it
// is complete. Completes *S (backup type, modes, ids) and returns the number
// of operands to process.
int validate(Install_settings *s, int n_files, char **file)
{
  if (s->placement.dir_arg && s->strip.strip_files)
    error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
  if (s->placement.dir_arg && s->placement.target_directory)
    error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));
  if (s->placement.dir_arg && s->placement.all_or_nothing)
    error(EXIT_FAILURE, 0, _("--all-or-nothing is not supported with --directory (-d)"));
  validate_link(*s);

  if (s->placement.backup_suffix_string)
    simple_backup_suffix = xstrdup(s->placement.backup_suffix_string);
  s->x.backup_type = (s->placement.make_backups
                          ? xget_version(_("backup type"), s->placement.version_control_string)
                          : no_backups);

  if (s->x.preserve_security_context && (s->x.set_security_context || s->ownership.scontext))
    error(EXIT_FAILURE, 0, _("cannot set target context and preserve it"));
  if (s->ownership.scontext && qs_setfscreatecon(s->ownership.scontext) < 0)
    error(EXIT_FAILURE, errno, _("failed to set default file creation context to %s"),
          quote(s->ownership.scontext));

  n_files = validate_operands(s, n_files, file);

  if (s->ownership.specified_mode) {
    mode_change *change = mode_compile(s->ownership.specified_mode);
    if (!change)
      error(EXIT_FAILURE, 0, _("invalid mode %s"), quote(s->ownership.specified_mode));
    s->ownership.mode = mode_adjust(0, false, 0, change, nullptr);
    s->ownership.dir_mode = mode_adjust(0, true, 0, change, &s->ownership.dir_mode_bits);
    free(change);
  }

  if (s->strip.strip_program_specified && !s->strip.strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (s->strip.keep_debug_dir && !s->strip.strip_files)
    error(0, 0, _("WARNING: ignoring --keep-debug option as -s option was not specified"));
  if (s->run_forms.pairs_zero && !s->run_forms.pairs_from)
    error(0, 0, _("WARNING: ignoring --zero option as --pairs-from option was not specified"));
  // "existing" may choose numbered backups for a file.
  if (s->x.keep_backups != 0 && s->x.backup_type != numbered_backups &&
      s->x.backup_type != numbered_existing_backups)
    error(0, 0, _("WARNING: ignoring --keep-backups option as no numbered backups are made"));

  if (s->placement.copy_only_if_needed && s->x.preserve_timestamps) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s->placement.copy_only_if_needed && s->strip.strip_files) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s->placement.copy_only_if_needed && extra_mode(s->ownership.mode) &&
      s->placement.link == Link_kind::none)
    error(
        0, 0,
        _("the --compare (-C) option is ignored when you specify a mode with non-permission bits"));

  get_ids(&s->ownership);
  if (s->strip.keep_debug_dir && s->strip.strip_files)
    s->strip.objcopy_program = xstrdup(objcopy_program(s->strip.strip_program).c_str());
  validate_packaging(&s->packaging, s->run_forms);

  if (s->run_forms.preview) {
    // A preview copies nothing, and its notes of what the run would make
    // are one process's: its pairs go one at a time.
    s->run_forms.jobs = 0;
    // A preview tells exactly what -v would, and holds the lines of
    // --all-or-nothing back as the ledger would, to tell them only when
    // every operand would succeed.
    s->x.preview = true;
    s->x.verbose = true;
    if (s->placement.all_or_nothing)
      s->x.verbose_queue = &preview_held_lines;
  }
  // The status line's total is known unless the operands come from a list;
  // a form on a whole record starts it once the record is read.
  if (s->run_forms.progress && manifest_form(s->run_forms) == nullptr &&
      progress_start(s->run_forms.pairs_from                                 ? 0
                     : s->placement.target_directory || s->placement.dir_arg ? n_files
                                                                             : 1))
    s->x.progress_bytes = progress_bytes;

  // What the forms of a run keep in the copy options: under
  // --all-or-nothing the -v lines of the copies wait for the commit; the
  // forms that copy operands one at a time track the destinations they
  // create. (-d and the forms on a whole record copy nothing.)
  if (!s->placement.dir_arg && manifest_form(s->run_forms) == nullptr) {
    if (s->placement.all_or_nothing && !s->run_forms.preview) {
      s->placement.verbose_at_commit = s->x.verbose;
      s->x.verbose = false;
    }
    if (s->run_forms.pairs_from || s->placement.target_directory)
      dest_info_init(&s->x, s->run_forms.pairs_from ? 0 : static_cast<size_t>(n_files));
  }
  return n_files;
}

// ---- Per-operand procedures ----

// Copies FROM to the name of DEST unless compare mode finds it up to date;
// either way DEST then holds the file that takes the attributes.
bool copy_file(const char *from, Destination &dest, const Install_settings &s)
{
  if (s.placement.copy_only_if_needed && !need_copy(from, dest, s.ownership, s.x))
    return true;
  return copy(from, dest, false, &s.x);
}

// Under --record-digest (P), the digest of the content that DEST installed
// into *DIGEST, read through a descriptor of the file made or kept: the one
// DEST holds for a copy; for a hard link, which has none, a new one of the
// link itself, by the name it has now. False after "cannot read %s".
bool installed_digest(Destination &dest, const Packaging_settings &p, std::string *digest)
{
  if (dest.made() != Made::hard_link || p.record_digest == Digest_algo::none)
    return record_digest(dest.name(), dest.fd(), digest);
  Fd linked = dest.open_hard_link();
  if (!linked) {
    error(0, errno, _("cannot read %s"), quote(dest.name()));
    return false;
  }
  return record_digest(dest.name(), linked.get(), digest);
}

// Queues the record's entry of the file DEST holds, with its final status
// and DIGEST; a symbolic link's with its time when LINK_TIME (-p or
// --clamp-mtime gave it one).
bool record_destination(Destination &dest, const Packaging_settings &p, bool link_time,
                        const std::string &digest)
{
  struct stat final;
  if (dest.stat(&final) != 0) {
    error(0, errno, _("cannot write record %s"), quote(p.record_name));
    return false;
  }
  if (dest.made() == Made::symbolic_link) {
    record_link(dest.name(), final, dest.link_text(), link_time);
    return true;
  }
  return record_installed_file(dest.name(), final, &digest);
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

// A private directory beside the destination, which holds the copy while
// the strip program and objcopy work on it (see make_private_dir).
struct StripRoom {
  StripRoom() = default;
  StripRoom(const StripRoom &) = delete;
  StripRoom &operator=(const StripRoom &) = delete;
  ~StripRoom()
  {
    free(name);
    free(parent_name);
  }

  char *parent_name = nullptr; // the directory of the copy's name
  Fd parent;                   // open
  Fd dir;                      // the private directory
  char *name = nullptr;        // its last component in parent
  const char *base = nullptr;  // the copy's last component, here and there
  std::string copy;            // the name the programs get for the copy
};

// Empties and removes ROOM's directory (when its name still leads to it)
// and stops its removal on a signal. False after reporting "cannot remove
// %s".
bool room_remove(const StripRoom &room)
{
  int pd = room.parent.get(), rd = room.dir.get();
  struct stat held, named;
  int r = fstat(rd, &held);
  if (r == 0 && fstatat(pd, room.name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    // Someone else who moved the directory away keeps it, empty.
    r = errno == ENOENT ? 0 : -1;
  } else if (r == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    // Empty unless a program failed or left files of its own there.
    r = unlinkat(pd, room.name, AT_REMOVEDIR);
    if (r != 0 && (errno == ENOTEMPTY || errno == EEXIST) && empty_dir(rd) == 0)
      r = unlinkat(pd, room.name, AT_REMOVEDIR);
  }
  int err = errno;
  cleanup_forget_dir();
  if (r == 0)
    return true;
  char *full = file_name_concat(room.parent_name, room.name, nullptr);
  error(0, err, _("cannot remove %s"), quote(full));
  free(full);
  return false;
}

// Decides where the programs of -s work on the copy that DEST holds. Where
// only the effective user can write the directory of the copy's name, they
// get that name: 0. Otherwise the copy moves into a new private directory
// (ROOM) under its last component, and the programs get it as
// /proc/PID/fd/N/BASE, through this process's descriptor of that directory,
// which no one else can swap (or, without /proc, through the directory's
// name): 1. -1 after reporting; the copy then stays where it was.
int room_enter(Destination &dest, StripRoom *room)
{
  const char *made = dest.made_name();
  room->parent_name = dir_name(made);
  room->parent.reset(open_safer(room->parent_name, O_PATH | O_DIRECTORY));
  struct stat st;
  if (!room->parent || fstat(room->parent.get(), &st) != 0) {
    error(0, errno, _("cannot create a private directory beside %s"), quote(dest.name()));
    return -1;
  }
  if (!others_can_write(st)) {
    room->parent.reset();
    return 0;
  }
  // A signal must not leave the directory behind.
  cleanup_signals_install();
  room->base = last_component(made);
  // Registered as soon as it is made: no signal comes in between.
  cleanup_hold();
  room->dir.reset(make_private_dir(room->parent.get(), last_component(dest.name()), &room->name));
  int err = errno;
  if (room->dir)
    cleanup_remember_dir(room->parent.get(), room->name, room->dir.get());
  cleanup_release();
  if (!room->dir) {
    error(0, err, _("cannot create a private directory beside %s"), quote(dest.name()));
    return -1;
  }

  struct stat held, moved;
  int pd = room->parent.get(), rd = room->dir.get();
  if (renameat(pd, room->base, rd, room->base) != 0) {
    error(0, errno, _("cannot move %s into a private directory"), quote(dest.name()));
    room_remove(*room);
    return -1;
  }
  int why = 0;
  if (fstat(dest.fd(), &held) != 0 || fstatat(rd, room->base, &moved, AT_SYMLINK_NOFOLLOW) != 0)
    why = errno;
  else if (held.st_dev != moved.st_dev || held.st_ino != moved.st_ino)
    why = EPERM;
  if (why != 0) {
    // Another file had taken the copy's name (or what came cannot be told):
    // it goes back, untouched, and is not removed with the directory.
    if (renameat(rd, room->base, pd, room->base) == 0)
      room_remove(*room);
    else
      cleanup_forget_dir();
    error(0, why, _("cannot move %s into a private directory"), quote(dest.name()));
    return -1;
  }
  dest.reached_at(rd, room->base);

  std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(rd);
  struct stat via_proc;
  if (stat(proc.c_str(), &via_proc) == 0 && fstat(rd, &held) == 0 &&
      via_proc.st_dev == held.st_dev && via_proc.st_ino == held.st_ino) {
    room->copy = proc + "/" + room->base;
  } else {
    char *named = file_name_concat(room->parent_name, room->name, nullptr);
    room->copy = std::string(named) + "/" + room->base;
    free(named);
  }
  return 1;
}

// Moves what the programs left under the copy's name in ROOM back to the
// name in the directory it came from, then removes ROOM. Nothing left there
// is no failure: the later steps report the copy as gone. False after
// reporting; the copy (or what replaced it) is then removed with ROOM.
bool room_leave(Destination &dest, const StripRoom &room, bool move_out)
{
  bool ok = true;
  if (move_out && renameat(room.dir.get(), room.base, room.parent.get(), room.base) != 0 &&
      errno != ENOENT) {
    error(0, errno, _("cannot move %s out of its private directory"), quote(dest.name()));
    ok = false;
  }
  dest.reached_at(-1, nullptr);
  return room_remove(room) && ok;
}

// The programs of -s (ST) on the copy that DEST holds, reached as COPY,
// with the debug file below the record's root of P; false after reporting.
bool run_strip_programs(Destination &dest, const char *copy, const Strip_settings &st,
                        const Packaging_settings &p)
{
  DebugFile debug;
  if (st.keep_debug_dir && !debug_file_begin(st.keep_debug_dir, p.record_root, st.objcopy_program,
                                             copy, dest.fd(), dest.name(), &debug))
    return false;
  // The debug file is recorded with the copy, so it must lie where the
  // copy may.
  if (st.keep_debug_dir && !record_check(debug.name.c_str()))
    return false;
  bool stripped = strip(copy, st.strip_program);
  // The strip program may have replaced the file.
  dest.recheck_after_replacement();
  if (!stripped)
    return false;
  if (st.keep_debug_dir) {
    bool linked = debug_file_end(st.objcopy_program, copy, &debug);
    // So may objcopy.
    dest.recheck_after_replacement();
    if (!linked)
      return false;
    record_installed_file(debug.name.c_str(), debug.status);
  }
  return true;
}

// -s: the strip program on the copy; with --keep-debug, the debug file made
// before it and linked after it. A failure removes the copy. A staged copy
// is worked on under its temporary name; in a directory that others can
// write, in a private directory (room_enter).
bool strip_step(Destination &dest, const Strip_settings &st, const Packaging_settings &p)
{
  StripRoom room;
  int in_room = room_enter(dest, &room);
  if (in_room < 0)
    return abandon_stripped(dest);
  bool ok = run_strip_programs(dest, in_room ? room.copy.c_str() : dest.made_name(), st, p);
  if (in_room && !room_leave(dest, room, ok))
    ok = false;
  return ok || abandon_stripped(dest);
}

// The steps of one file after the source's status FROM_SB (under -p): copy,
// strip, times, then owner, group and mode, all on the file DEST holds.
bool install_into(const char *from, const struct stat &from_sb, Destination &dest,
                  const Install_settings &s)
{
  if (!copy_file(from, dest, s))
    return false;
  // Every later step changes the file.
  if (s.run_forms.preview)
    return true;
  if (s.strip.strip_files && !strip_step(dest, s.strip, s.packaging))
    return false;
  // A copy of a regular file got its times as it was made; a link gets them
  // here.
  if (s.x.preserve_timestamps &&
      (s.strip.strip_files || !S_ISREG(from_sb.st_mode) || dest.is_link()) &&
      !change_timestamps(&from_sb, dest))
    return false;
  // A destination that -C keeps is not touched.
  if (s.packaging.clamp_mtime && dest.created() && !clamp_timestamps(dest, s.packaging.clamp_epoch))
    return false;
  // The digest is taken while a copy is still readable by this user (the
  // final mode may not let it read). A symbolic link has none.
  std::string digest;
  if (record_active() && dest.made() != Made::symbolic_link &&
      !installed_digest(dest, s.packaging, &digest))
    return false;
  if (!change_attributes(dest, s.ownership) || (s.placement.sync && dest.created() && !dest.sync()))
    return false;
  return !record_active() ||
         record_destination(dest, s.packaging, s.x.preserve_timestamps || s.packaging.clamp_mtime,
                            digest);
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
  if (s.run_forms.preview)
    return ok;
  bool made = dest.created();
  if (s.placement.all_or_nothing && ok && made)
    return dest.commit_later(from, s.ownership.owner_id);
  if (!dest.finish(ok) || !ok)
    return false;
  if (s.placement.sync && made && sync_parent_dir(dest.name()) != 0) {
    int err = errno;
    char *dir = dir_name(dest.name());
    error(0, err, _("failed to sync %s"), quote(dir));
    free(dir);
    return false;
  }
  return true;
}

// Where the copies of the run S are made: under a temporary name for
// --atomic, for --reflink=always, whose clone may turn out impossible only
// once the copy is made, and for --link, whose link may be refused (across
// file systems, a text too long, a source we may not link to); the old
// destination then stays untouched.
Placement placement_of(const Install_settings &s)
{
  return s.placement.atomic || s.x.reflink_mode == REFLINK_ALWAYS ||
                 s.placement.link != Link_kind::none
             ? Placement::temporary
             : Placement::final_name;
}

// The canonical absolute name of the directory DIR into *OUT. In a PREVIEW
// the directories that -D would make are not there yet: DIR is then the
// canonical name of its longest existing part, followed by the components
// that the preview has noted as made. 0, or -1 with errno.
int canonical_dir_of(const char *dir, bool preview, std::string *out)
{
  char *real = realpath(dir, nullptr);
  if (real != nullptr) {
    *out = real;
    free(real);
    return 0;
  }
  if (!preview || errno != ENOENT || !preview_noted(dir, Would_make::dir))
    return -1;
  // Each missing component was noted by the walk of the ancestors, which
  // notes "." and ".." never, so that neither can be among them.
  std::string missing = last_component(dir);
  char *up = dir_name(dir);
  int r = canonical_dir_of(up, preview, out);
  free(up);
  if (r != 0)
    return -1;
  if (missing == "." || missing == "..") {
    errno = ENOENT;
    return -1;
  }
  if (out->back() != '/')
    *out += '/';
  *out += missing;
  return 0;
}

// --link: into *TEXT what the link at TO names (a hard link) or holds (a
// symbolic one) for the source FROM. False after reporting.
bool link_text(const char *from, const char *to, const Install_settings &s, std::string *text)
{
  if (s.placement.link == Link_kind::hard || s.placement.link == Link_kind::symbolic) {
    *text = from;
    return true;
  }
  char *source = realpath(from, nullptr);
  if (source == nullptr) {
    error(0, errno, _("cannot stat %s"), quote(from));
    return false;
  }
  *text = source;
  free(source);
  if (s.placement.link == Link_kind::absolute)
    return true;
  char *dir = dir_name(to);
  std::string canonical_dir;
  int err = canonical_dir_of(dir, s.run_forms.preview, &canonical_dir) == 0 ? 0 : errno;
  free(dir);
  if (err != 0) {
    error(0, err, _("cannot create symbolic link %s to %s"), quote_n(0, to), quote_n(1, from));
    return false;
  }
  *text = relative_name(*text, canonical_dir);
  return true;
}

// FACTS, when not null, describe the directory that TO is made in.
bool install_file_in_file(const char *from, const char *to, const Install_settings &s,
                          const Dir_facts *facts = nullptr)
{
  if (!record_check(to))
    return record_operand(false);
  std::string text;
  if (s.placement.link != Link_kind::none && !link_text(from, to, s, &text))
    return record_operand(false);
  // The times of a symbolic link's source are those of the file that its
  // text leads to.
  const char *times_of = from;
  std::string link_target;
  if (s.placement.link != Link_kind::none && s.placement.link != Link_kind::hard) {
    link_target = link_target_name(to, text.c_str());
    times_of = link_target.c_str();
  }
  struct stat from_sb {};
  if (s.x.preserve_timestamps && stat(times_of, &from_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(times_of));
    return record_operand(false);
  }
  if (s.placement.all_or_nothing &&
      (s.run_forms.preview ? preview_noted(to, Would_make::file) : ledger_has(to))) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, to), quote_n(1, from));
    return record_operand(false);
  }
  progress_file(to);
  Destination dest(to, placement_of(s));
  dest.use_dir_facts(facts);
  if (s.placement.link != Link_kind::none)
    dest.make_link(s.placement.link == Link_kind::hard ? Made::hard_link : Made::symbolic_link,
                   text.c_str());
  bool ok = install_into(from, from_sb, dest, s);
  ok = record_operand(put_in_place(from, dest, ok, s));
  // Only now that the whole operand has succeeded do old backups go (a
  // backup that cannot be removed is only a warning).
  if (ok && s.run_forms.preview)
    preview_prune(to, dest.backup_bound(), s.ownership.owner_id, s.x.verbose_queue);
  else if (ok)
    dest.prune_backups(s.ownership.owner_id, s.x.verbose);
  progress_done();
  return ok;
}

// The -v line of the directory DIR, just made (or, in a preview, to be).
void announce_dir(const char *dir, const Install_settings &s)
{
  if (s.x.verbose || s.placement.verbose_at_commit) {
    output_begins();
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
  }
}

// OPTIONS is the run's Install_settings.
void announce_mkdir(const char *dir, void *options)
{
  announce_dir(dir, *static_cast<const Install_settings *>(options));
}

// Set when a directory made for the current operand could not be synced.
bool dir_sync_failed;

// Under --sync, the directory just made as NAME (as the current directory
// reaches it) and its parent.
void sync_made_dir(const char *name, const Placement_settings &p)
{
  if (!p.sync)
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
    sync_made_dir(component, static_cast<const Install_settings *>(options)->placement);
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
                static_cast<const Install_settings *>(options)->placement);
  announce_mkdir(dir, options);
}

// --preview of the walk of mkancesdirs over FILE: each ancestor that does
// not exist (and that the run has not made already) is announced as made.
// The offset of FILE's last component, or -1 with errno when the walk would
// meet an ancestor that is no directory (ENOTDIR), a dangling link (EEXIST)
// or one that cannot be looked up; FILE is then cut after that ancestor.
ptrdiff_t preview_ancestors(char *file, const Install_settings &s)
{
  char *sep = nullptr;
  char *component = file;
  for (char *p = file; *p != '\0'; p++) {
    if (*p != '/')
      continue;
    if (p != file && p[-1] != '/')
      sep = p;
    if (p[1] == '/' || p[1] == '\0' || sep == nullptr)
      continue;
    if (!(sep - component == 1 && component[0] == '.')) {
      *sep = '\0';
      if (strcmp(component, "..") != 0 && !preview_noted(file, Would_make::dir)) {
        struct stat st;
        if (stat(file, &st) != 0) {
          if (errno != ENOENT)
            return -1;
          if (lstat(file, &st) == 0) {
            errno = EEXIST;
            return -1;
          }
          announce_dir(file, s);
          preview_note(file, Would_make::dir);
        } else if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          return -1;
        }
      }
      *sep = '/';
    }
    component = p + 1;
  }
  return component - file;
}

// --preview of an operand of -d: its ancestors, then DIR itself. False
// after reporting what the real run would.
bool preview_dir(char *dir, const Install_settings &s)
{
  if (!record_check(dir))
    return false;
  if (preview_ancestors(dir, s) < 0) {
    error(0, errno, _("cannot create directory %s"), quote(dir));
    return false;
  }
  if (preview_noted(dir, Would_make::dir))
    return true;
  struct stat st;
  if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != geteuid() && st.st_uid != 0) {
    // The owner and mode are never given through another user's link.
    bool keep_owner = s.ownership.owner_id == static_cast<uid_t>(-1) &&
                      s.ownership.group_id == static_cast<gid_t>(-1);
    error(0, ELOOP,
          keep_owner ? _("cannot change permissions of %s")
                     : _("cannot change owner and permissions of %s"),
          quote(dir));
    return false;
  }
  int err = 0;
  if (stat(dir, &st) == 0)
    err = S_ISDIR(st.st_mode) ? 0 : EEXIST;
  else if (errno != ENOENT)
    err = errno;
  else if (lstat(dir, &st) == 0)
    err = EEXIST; // a dangling link
  else {
    announce_dir(dir, s);
    preview_note(dir, Would_make::dir);
  }
  if (err != 0) {
    error(0, err, _("cannot create directory %s"), quote(dir));
    return false;
  }
  return true;
}

bool install_file_in_file_parents(const char *from, char *to, const Install_settings &s)
{
  if (!record_check(to))
    return false;
  if (s.run_forms.preview) {
    if (preview_ancestors(to, s) < 0) {
      error(0, errno, _("cannot create directory %s"), to);
      return record_operand(false);
    }
    return install_file_in_file(from, to, s);
  }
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
// kept for the others with the descriptor they were read from (the files
// are made relative to it).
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
  bool ret = install_file_in_file(from, to, s, s.strip.strip_files ? nullptr : facts_of(to_dir));
  free(to);
  return ret;
}

// The workers of --jobs while the list is read, or null.
Jobs *running_jobs;

// The list of --pairs-from cannot go on at its PAIR-th pair: R is what
// NameList::next returned (ERR its errno), 1 for an empty name. The end of
// the run, and under --all-or-nothing of every pair staged so far.
void list_fails(const Install_settings &s, uintmax_t pair, int r, int err)
{
  // The workers of --jobs end first, with what they were dealt done (or
  // under --all-or-nothing, removed).
  if (running_jobs != nullptr) {
    running_jobs->finish(false);
    running_jobs = nullptr;
  }
  if (s.placement.all_or_nothing)
    ledger_abandon();
  if (r == -2)
    error(EXIT_FAILURE, 0, _("%s holds a name with a null byte; use --zero for such a list"),
          quote(s.run_forms.pairs_from));
  if (r == -3)
    error(EXIT_FAILURE, 0, _("%s:%ju: name too long"), quote(s.run_forms.pairs_from), pair);
  if (r == 1)
    error(EXIT_FAILURE, 0, _("%s:%ju: empty name in the list"), quote(s.run_forms.pairs_from),
          pair);
  error(EXIT_FAILURE, err, _("cannot read %s"), quote(s.run_forms.pairs_from));
}

// Reads the next name of LIST, the PAIR-th pair's, into NAME: 1, or 0 at
// the end of the list. A name that no pair can use ends the run.
int next_name(NameList &list, uintmax_t pair, std::string &name, const Install_settings &s)
{
  int r = list.next(name);
  if (r < 0 || (r == 1 && name.empty()))
    list_fails(s, pair, r, errno);
  return r;
}

// One pair of --pairs-from, as -T FROM TO (with -D: -D -T FROM TO) would
// install it.
bool install_pair(const char *from, char *to, const Install_settings &s)
{
  return s.placement.mkdir_and_install ? install_file_in_file_parents(from, to, s)
                                       : install_file_in_file(from, to, s);
}

// Installs each SOURCE, DEST pair of names read from LIST as -T SOURCE DEST
// would, into the same set of just-created destinations (under --jobs, by
// worker processes); false when a pair failed or the last source has no
// destination. Ends the run when the list cannot be read or holds a name
// that no pair can use.
bool install_pairs(NameList &list, const Install_settings &s)
{
  std::unique_ptr<Jobs> jobs;
  if (s.run_forms.jobs > 1) {
    jobs = std::make_unique<Jobs>(s.run_forms.jobs, s, install_pair);
    running_jobs = jobs.get();
  }
  bool ok = true;
  std::string from, to;
  for (uintmax_t pair = 1; next_name(list, pair, from, s) == 1; pair++) {
    if (next_name(list, pair, to, s) == 0) {
      error(0, 0, _("%s:%ju: missing destination file operand after %s"),
            quote_n(0, s.run_forms.pairs_from), pair, quote_n(1, from.c_str()));
      ok = false;
      break;
    }
    if (jobs) {
      if (!jobs->deal(pair, from, to))
        break;
    } else if (!install_pair(from.c_str(), to.data(), s)) {
      ok = false;
    }
  }
  if (jobs) {
    running_jobs = nullptr;
    if (!jobs->finish(ok))
      ok = false;
  }
  if (list.close() != 0)
    list_fails(s, 0, -1, errno);
  return ok;
}

int process_dir(char *dir, struct savewd *wd, void *options)
{
  const Install_settings *s = static_cast<const Install_settings *>(options);
  if (!record_check(dir))
    return EXIT_FAILURE;
  progress_file(dir);
  dir_sync_failed = false;
  bool ok = make_dir_parents(dir, wd, make_ancestor, options, s->ownership.dir_mode,
                             s->placement.sync ? announce_made_dir : announce_mkdir,
                             s->ownership.dir_mode_bits, s->ownership.owner_id,
                             s->ownership.group_id, false);
  ok = ok && !dir_sync_failed;
  if (record_active()) {
    if (savewd_delegating(wd)) {
      // The child process that does the work records it.
      record_discard();
    } else {
      struct stat st;
      if (ok && record_stat_dir(dir, true, &st) != 0) {
        error(0, errno, _("cannot write record %s"), quote(s->packaging.record_name));
        ok = false;
      }
      if (ok)
        record_dir(dir, st, true);
      ok = record_operand(ok);
    }
  }
  progress_done();
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Runs the form that S selects on the N_FILES operands FILE; the exit
// status.
int run_form(const Install_settings &s, int n_files, char **file)
{
  if (manifest_form(s.run_forms) != nullptr) {
    Manifest_run r{.file = nullptr,
                   .packaging = s.packaging,
                   .owner_name = s.ownership.owner_name,
                   .group_name = s.ownership.group_name,
                   .verbose = s.x.verbose,
                   .ids = s.ownership.ids,
                   .preview = s.run_forms.preview,
                   .progress = {}};
    if (s.run_forms.progress)
      r.progress = {progress_start, progress_file, progress_done};
    if ((r.file = s.run_forms.finish_record) != nullptr)
      return finish_record(r);
    if ((r.file = s.run_forms.verify_record) != nullptr)
      return verify_record(r);
    r.file = s.run_forms.uninstall_record;
    return uninstall_record(r);
  }

  NameList pairs;
  if (s.run_forms.pairs_from && pairs.open(s.run_forms.pairs_from, s.run_forms.pairs_zero) != 0)
    error(EXIT_FAILURE, errno, _("cannot read %s"), quote(s.run_forms.pairs_from));
  // The command line is accepted: only now is the record made, and before
  // the first operand, so that a record that cannot be opened stops the run.
  if (s.packaging.record_name != nullptr) {
    if (s.run_forms.preview) {
      record_open_check(s.packaging.record_name, s.packaging.record_root);
    } else {
      record_open(s.packaging.record_name, s.packaging.record_root);
      record_extras(s.packaging.record_digest, s.packaging.record_tags);
    }
  }

  if (s.placement.dir_arg && s.run_forms.preview) {
    int status = EXIT_SUCCESS;
    for (int i = 0; i < n_files; i++) {
      progress_file(file[i]);
      if (!preview_dir(file[i], s))
        status = EXIT_FAILURE;
      progress_done();
    }
    return status;
  }
  if (s.placement.dir_arg)
    return savewd_process_files(n_files, file, process_dir, const_cast<Install_settings *>(&s));

  if (placement_of(s) == Placement::temporary && !s.run_forms.preview) {
    // Without the handlers a signal would leave the temporary files: the
    // run goes on all the same, as it would without them.
    cleanup_signals_install();
    if (s.placement.all_or_nothing)
      record_defer(true);
  }

  int exit_status = EXIT_SUCCESS;
  hash_init();
  if (s.run_forms.pairs_from) {
    if (!install_pairs(pairs, s))
      exit_status = EXIT_FAILURE;
  } else if (!s.placement.target_directory) {
    if (!(s.placement.mkdir_and_install ? install_file_in_file_parents(file[0], file[1], s)
                                        : install_file_in_file(file[0], file[1], s)))
      exit_status = EXIT_FAILURE;
  } else {
    for (int i = 0; i < n_files; i++)
      if (!install_file_in_dir(file[i], s.placement.target_directory, s))
        exit_status = EXIT_FAILURE;
  }
  if (s.run_forms.preview) {
    if (exit_status == EXIT_SUCCESS && !preview_held_lines.empty()) {
      output_begins();
      fputs(preview_held_lines.c_str(), stdout);
    }
  } else if (s.placement.all_or_nothing) {
    if (exit_status != EXIT_SUCCESS)
      ledger_abandon();
    else if (!ledger_commit(s.placement.verbose_at_commit, s.placement.sync))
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
  x->hard_link = false;
  x->move_mode = false;
  x->preserve_ownership = false;
  x->preserve_timestamps = false;
  x->explicit_no_preserve_mode = false;
  x->reduce_diagnostics = false;
  x->data_copy_required = true;
  x->require_preserve = false;
  x->recursive = false;
  x->sparse_mode = SPARSE_AUTO;
  x->symbolic_link = false;
  x->backup_type = no_backups;
  // The copy stays private to its owner until its final mode is set.
  x->set_mode = true;
  x->mode = S_IRUSR | S_IWUSR;
  x->open_dangling_dest_symlink = false;
  x->require_preserve_context = false;
  x->preserve_security_context = false;
  x->set_security_context = false;
  x->verbose = false;
  x->dest_info = nullptr;
  x->src_info = nullptr;
}

int install_main(int argc, char **argv)
{
  selinux_enabled = selinux_is_enabled();

  set_program_name(argv[0]);
  // The locale and the catalogue are set up when something first needs them
  // (locale_ensure): a run that shows nothing never reads them.
  atexit(close_stdin);
  xalloc_install_new_handler();
  argmatch_die = bad_argument;

  // The settings live to the end of the process: the copy engine keeps
  // pointers into them.
  static Install_settings s;
  cp_option_init(&s.x);
  umask(0);
  s.placement.backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");

  int first = parse_options(argc, argv, &s);
  int n_files = validate(&s, argc - first, argv + first);
  exit(run_form(s, n_files, argv + first));
}

} // namespace qs
