// qinstall: copy files and set their attributes.
#include "install.h"

#include "backupfile.h"
#include "closeout.h"
#include "copy.h"
#include "cp-hash.h"
#include "debuginfo.h"
#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "full-write.h"
#include "mkancesdirs.h"
#include "mkdir-p.h"
#include "modechange.h"
#include "pairs.h"
#include "prog-fprintf.h"
#include "progname.h"
#include "quotearg.h"
#include "savewd.h"
#include "selinux.h"
#include "system.h"
#include "utimens.h"
#include "version-etc.h"
#include "xalloc.h"
#include "xstrtol.h"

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
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs {

namespace {

constexpr const char command_name[] = "qinstall";

// Settings of the run, fixed before the first operand.
bool use_default_selinux_context = true;
const char *owner_name;
uid_t owner_id;
const char *group_name;
gid_t group_id;
mode_t mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
mode_t dir_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
mode_t dir_mode_bits = CHMOD_MODE_BITS;
bool copy_only_if_needed;
bool strip_files;
bool dir_arg;
const char *strip_program = "strip";
// --keep-debug, --pairs-from, --zero.
const char *keep_debug_dir;
const char *pairs_from;
bool pairs_zero;
const char *objcopy_program_name; // the objcopy that goes with strip_program

enum {
  PRESERVE_CONTEXT_OPTION = CHAR_MAX + 1,
  STRIP_PROGRAM_OPTION,
  HELP_OPTION,
  VERSION_OPTION,
  KEEP_DEBUG_OPTION,
  PAIRS_FROM_OPTION,
  ZERO_OPTION,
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
    {"keep-debug", required_argument, nullptr, KEEP_DEBUG_OPTION},
    {"pairs-from", required_argument, nullptr, PAIRS_FROM_OPTION},
    {"zero", no_argument, nullptr, ZERO_OPTION},
    {nullptr, 0, nullptr, 0},
};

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

// ---- Owner and group ----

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

void get_ids()
{
  owner_id = static_cast<uid_t>(-1);
  if (owner_name != nullptr)
    owner_id = resolve_id<uid_t, passwd>(
        owner_name, getpwnam(owner_name), [](const passwd *pw) { return pw->pw_uid; }, endpwent,
        _("invalid user %s"));

  group_id = static_cast<gid_t>(-1);
  if (group_name != nullptr)
    group_id = resolve_id<gid_t, group>(
        group_name, getgrnam(group_name), [](const group *gr) { return gr->gr_gid; }, endgrent,
        _("invalid group %s"));
}

// ---- Attributes of an installed file ----
//
// The owner, mode and times go to the file that was made, never to whatever
// the name leads to later: through a descriptor of the copy that the copy
// engine hands over, or, when there is none (the strip program may have
// replaced the file; compare mode may have kept the old one), through a
// path-only descriptor of the name opened without following a symbolic
// link, which needs no permission on the file itself.

class AttrTarget {
public:
  AttrTarget() = default;
  AttrTarget(const AttrTarget &) = delete;
  AttrTarget &operator=(const AttrTarget &) = delete;
  ~AttrTarget()
  {
    if (fd_ >= 0)
      close(fd_);
  }

  // Takes FD, an open descriptor of the copy.
  void adopt(int fd)
  {
    fd_ = fd;
    path_only_ = false;
  }

  // Opens NAME path-only; 0, or -1 with errno (also when NAME is no
  // regular file).
  int open(const char *name)
  {
    name_ = name;
    fd_ = open_safer(name, O_PATH | O_NOFOLLOW);
    if (fd_ < 0)
      return -1;
    path_only_ = true;
    struct stat st;
    if (fstat(fd_, &st) != 0)
      return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    snprintf(proc_name_, sizeof proc_name_, "/proc/self/fd/%d", fd_);
    return 0;
  }

  bool is_open() const
  {
    return fd_ >= 0;
  }

  int chown(uid_t owner, gid_t group) const
  {
    return path_only_ ? fchownat(fd_, "", owner, group, AT_EMPTY_PATH) : fchown(fd_, owner, group);
  }

  // The kernel's chmod and utimensat do not take a path-only descriptor:
  // the descriptor's name under /proc reaches exactly the opened file
  // (without /proc mounted, only the name itself is left).
  int chmod(mode_t m) const
  {
    if (!path_only_)
      return fchmod(fd_, m);
    if (::chmod(proc_name_, m) == 0)
      return 0;
    return errno == ENOENT ? ::chmod(name_, m) : -1;
  }

  int set_times(const struct timespec ts[2]) const
  {
    if (!path_only_)
      return fdutimens(fd_, nullptr, ts);
    if (utimens(proc_name_, ts) == 0)
      return 0;
    return errno == ENOENT ? utimens(name_, ts) : -1;
  }

  // Closes the descriptor; 0, or -1 with errno from closing a descriptor of
  // the copy (a path-only one has written nothing).
  int finish()
  {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0)
      return 0;
    if (path_only_) {
      close(fd);
      return 0;
    }
    return close(fd);
  }

private:
  int fd_ = -1;
  bool path_only_ = false;
  char proc_name_[32] = "";
  const char *name_ = nullptr;
};

// Owner and group, then mode, then the default security context of NAME.
// TARGET is the installed file, or not open (with OPEN_ERRNO) when it could
// not be opened as a regular file.
bool change_attributes(const char *name, const AttrTarget &target, int open_errno)
{
  bool ok = false;
  bool want_chown = (owner_id != static_cast<uid_t>(-1) || group_id != static_cast<gid_t>(-1));
  if (want_chown && (open_errno != 0 || target.chown(owner_id, group_id) != 0)) {
    error(0, open_errno != 0 ? open_errno : errno, _("cannot change ownership of %s"), quote(name));
  } else if (open_errno != 0 || target.chmod(mode) != 0) {
    error(0, open_errno != 0 ? open_errno : errno, _("cannot change permissions of %s"),
          quote(name));
  } else {
    ok = true;
  }

  if (use_default_selinux_context)
    setdefaultfilecon(name);
  return ok;
}

// Gives DEST the access and modification times recorded in SRC_SB.
bool change_timestamps(const struct stat *src_sb, const char *dest, const AttrTarget &target,
                       int open_errno)
{
  struct timespec timespec[2];
  timespec[0] = src_sb->st_atim;
  timespec[1] = src_sb->st_mtim;
  if (open_errno != 0 || target.set_times(timespec) != 0) {
    error(0, open_errno != 0 ? open_errno : errno, _("cannot set time stamps for %s"),
          quote(dest));
    return false;
  }
  return true;
}

// Runs the strip program on NAME and waits for it.
bool strip(const char *name)
{
  // A name that begins with "-" would be read as an option.
  char *dot_name = nullptr;
  if (name[0] == '-') {
    dot_name = xcharalloc(strlen(name) + 3);
    strcpy(stpcpy(dot_name, "./"), name);
  }
  const char *arg = (dot_name != nullptr ? dot_name : name);

  // The child runs the exit handler, which would write again whatever
  // standard output still holds.
  fflush(stdout);

  bool ok = false;
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
  } else if (pid == 0) {
    execlp(strip_program, strip_program, arg, static_cast<char *>(nullptr));
    error(EXIT_FAILURE, errno, _("cannot run %s"), strip_program);
  } else {
    int status;
    if (waitpid(pid, &status, 0) < 0)
      error(0, errno, _("waiting for strip"));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      error(0, 0, _("strip process terminated abnormally"));
    else
      ok = true;
  }
  free(dot_name);
  return ok;
}

// ---- Compare mode ----

constexpr size_t CMP_BLOCK_SIZE = 4096;
char a_buff[CMP_BLOCK_SIZE];
char b_buff[CMP_BLOCK_SIZE];

// Whether MODE has bits beyond the permission bits and the file type.
bool extra_mode(mode_t input)
{
  mode_t mask = S_IRWXUGO | S_IFMT;
  return !!(input & ~mask);
}

// Whether DEST_NAME must be (re)made from SRC_NAME.
bool need_copy(const char *src_name, const char *dest_name, const cp_options *x)
{
  if (extra_mode(mode))
    return true;

  struct stat src_sb, dest_sb;
  if (lstat(src_name, &src_sb) != 0)
    return true;
  if (lstat(dest_name, &dest_sb) != 0)
    return true;
  if (!S_ISREG(src_sb.st_mode) || !S_ISREG(dest_sb.st_mode) || extra_mode(src_sb.st_mode) ||
      extra_mode(dest_sb.st_mode))
    return true;
  if (src_sb.st_size != dest_sb.st_size || (dest_sb.st_mode & CHMOD_MODE_BITS) != mode)
    return true;

  if (owner_id == static_cast<uid_t>(-1)) {
    errno = 0;
    uid_t ruid = getuid();
    if ((ruid == static_cast<uid_t>(-1) && errno) || dest_sb.st_uid != ruid)
      return true;
  } else if (dest_sb.st_uid != owner_id) {
    return true;
  }

  if (group_id == static_cast<gid_t>(-1)) {
    errno = 0;
    gid_t rgid = getgid();
    if ((rgid == static_cast<gid_t>(-1) && errno) || dest_sb.st_gid != rgid)
      return true;
  } else if (dest_sb.st_gid != group_id) {
    return true;
  }

  if (selinux_enabled && x->preserve_security_context) {
    char *file_scontext = nullptr;
    char *to_scontext = nullptr;
    if (qs_getfilecon(src_name, &file_scontext) == -1)
      return true;
    if (qs_getfilecon(dest_name, &to_scontext) == -1) {
      qs_freecon(file_scontext);
      return true;
    }
    bool scontext_match = strcmp(file_scontext, to_scontext) == 0;
    qs_freecon(file_scontext);
    qs_freecon(to_scontext);
    if (!scontext_match)
      return true;
  }

  int src_fd = open_safer(src_name, O_RDONLY);
  if (src_fd < 0)
    return true;
  int dest_fd = open_safer(dest_name, O_RDONLY);
  if (dest_fd < 0) {
    close(src_fd);
    return true;
  }
  bool content_match = have_same_content(src_fd, dest_fd);
  close(src_fd);
  close(dest_fd);
  return !content_match;
}

} // namespace

bool have_same_content(int a_fd, int b_fd)
{
  for (;;) {
    size_t size = full_read(a_fd, a_buff, sizeof a_buff);
    if (size < sizeof a_buff && errno != 0)
      return false;
    if (size == 0)
      return true;
    size_t bsize = full_read(b_fd, b_buff, sizeof b_buff);
    if (bsize < sizeof b_buff && errno != 0)
      return false;
    if (bsize != size || memcmp(a_buff, b_buff, size) != 0)
      return false;
  }
}

namespace {

// ---- Per-operand procedures ----

// Copies FROM to TO unless compare mode finds TO up to date. *DEST_FD, when
// DEST_FD is not null, receives a descriptor of the copy made, or -1.
bool copy_file(const char *from, const char *to, const cp_options *x, int *dest_fd)
{
  if (dest_fd != nullptr)
    *dest_fd = -1;
  if (copy_only_if_needed && !need_copy(from, to, x))
    return true;
  bool copy_into_self;
  return copy(from, to, false, x, &copy_into_self, nullptr, dest_fd);
}

// Removes the copy TO after its strip step failed; false, or the end of the
// run when it cannot be removed.
bool remove_failed_copy(const char *to)
{
  if (unlink(to) != 0)
    error(EXIT_FAILURE, errno, _("cannot unlink %s"), to);
  return false;
}

bool install_file_in_file(const char *from, const char *to, const cp_options *x)
{
  struct stat from_sb;
  if (x->preserve_timestamps && stat(from, &from_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(from));
    return false;
  }
  // The strip program may replace the file, so a descriptor of the copy is
  // of use only without it (or, for --keep-debug, to read its build ID).
  bool keep_debug = strip_files && keep_debug_dir != nullptr;
  int dest_fd = -1;
  if (!copy_file(from, to, x, strip_files && !keep_debug ? nullptr : &dest_fd))
    return false;
  DebugFile debug;
  if (keep_debug) {
    bool begun = debug_file_begin(keep_debug_dir, objcopy_program_name, to, dest_fd, &debug);
    if (dest_fd >= 0)
      close(dest_fd);
    dest_fd = -1;
    if (!begun)
      return remove_failed_copy(to);
  }
  if (strip_files && !strip(to))
    return remove_failed_copy(to);
  if (keep_debug && !debug_file_end(objcopy_program_name, to, &debug))
    return remove_failed_copy(to);

  AttrTarget target;
  int open_errno = 0;
  if (!strip_files && dest_fd >= 0)
    target.adopt(dest_fd);
  else if (target.open(to) != 0)
    open_errno = errno;

  if (x->preserve_timestamps && (strip_files || !S_ISREG(from_sb.st_mode)) &&
      !change_timestamps(&from_sb, to, target, open_errno))
    return false;
  bool ok = change_attributes(to, target, open_errno);
  if (target.finish() != 0) {
    error(0, errno, _("failed to close %s"), quote(to));
    ok = false;
  }
  return ok;
}

void announce_mkdir(const char *dir, void *options)
{
  const cp_options *x = static_cast<const cp_options *>(options);
  if (x->verbose)
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
}

int make_ancestor(const char *dir, const char *component, void *options)
{
  int r = mkdir(component, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
  if (r == 0)
    announce_mkdir(dir, options);
  return r;
}

bool install_file_in_file_parents(const char *from, char *to, const cp_options *x)
{
  bool save_working_directory = !(from[0] == '/' && to[0] == '/');
  int status = EXIT_SUCCESS;

  struct savewd wd;
  savewd_init(&wd);
  if (!save_working_directory)
    savewd_finish(&wd);

  if (mkancesdirs(to, &wd, make_ancestor, const_cast<cp_options *>(x)) == -1) {
    error(0, errno, _("cannot create directory %s"), to);
    status = EXIT_FAILURE;
  }

  if (save_working_directory) {
    int restore_result = savewd_restore(&wd, status);
    int restore_errno = errno;
    savewd_finish(&wd);
    if (EXIT_SUCCESS < restore_result)
      return false;
    if (restore_result < 0 && status == EXIT_SUCCESS) {
      error(0, restore_errno, _("cannot create directory %s"), to);
      return false;
    }
  }

  return status == EXIT_SUCCESS && install_file_in_file(from, to, x);
}

bool install_file_in_dir(const char *from, const char *to_dir, const cp_options *x)
{
  const char *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  bool ret = install_file_in_file(from, to, x);
  free(to);
  return ret;
}

// Installs each SOURCE, DEST pair of names read from LIST as -T SOURCE DEST
// would, into the same set of just-created destinations; false when a pair
// failed or the last source has no destination. Ends the run when the list
// cannot be read.
bool install_pairs(NameList &list, bool make_parents, cp_options *x)
{
  dest_info_init(x);
  bool ok = true;
  std::string from, to;
  for (;;) {
    int r = list.next(from);
    if (r == 1 && (r = list.next(to)) == 0) {
      error(0, 0, _("missing destination file operand after %s"), quote(from.c_str()));
      ok = false;
    }
    if (r == -2)
      error(EXIT_FAILURE, 0, _("%s holds a name with a null byte; use --zero for such a list"),
            quote(pairs_from));
    if (r < 0)
      error(EXIT_FAILURE, errno, _("cannot read %s"), quote(pairs_from));
    if (r == 0)
      break;
    if (!(make_parents ? install_file_in_file_parents(from.c_str(), to.data(), x)
                       : install_file_in_file(from.c_str(), to.c_str(), x)))
      ok = false;
  }
  if (list.close() != 0)
    error(EXIT_FAILURE, errno, _("cannot read %s"), quote(pairs_from));
  return ok;
}

int process_dir(char *dir, struct savewd *wd, void *options)
{
  return (make_dir_parents(dir, wd, make_ancestor, options, dir_mode, announce_mkdir,
                           dir_mode_bits, owner_id, group_id, false)
              ? EXIT_SUCCESS
              : EXIT_FAILURE);
}

} // namespace

// ---- Help ----

void emit_try_help()
{
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_name);
}

static void emit_mandatory_arg_note()
{
  fputs(_("\nMandatory arguments to long options are mandatory for short options too.\n"), stdout);
}

static void emit_ancillary_info()
{
  printf(_("\n%s online help: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);
  const char *lc_messages = setlocale(LC_MESSAGES, nullptr);
  if (lc_messages && strncmp(lc_messages, "en_", 3) != 0) {
    // TRANSLATORS: the translation team's address follows this text.
    printf(_("Report %s translation bugs to "), last_component(program_name));
    printf("<%s>\n", PACKAGE_TRANSLATION_URL);
  }
  printf(_("For complete documentation, run: info quaystone '%s invocation'\n"),
         last_component(program_name));
}

void usage(int status)
{
  if (status != EXIT_SUCCESS) {
    emit_try_help();
  } else {
    printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
             "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
             "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
             "  or:  %s [OPTION]... -d DIRECTORY...\n"),
           program_name, program_name, program_name, program_name);
    fputs(_("\n"
            "This program copies files (often just built) into destinations that\n"
            "you choose, giving each copy its permission mode, owner and group.\n"
            "To download and install a ready-to-use package, use your system's\n"
            "package manager instead.\n"),
          stdout);
    fputs(_("\n"
            "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
            "the existing DIRECTORY, while setting permission modes and owner/group.\n"
            "In the 4th form, create all components of the given DIRECTORY(ies).\n"),
          stdout);
    emit_mandatory_arg_note();
    fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
            "  -b                  like --backup but does not accept an argument\n"
            "  -c                  (ignored)\n"
            "  -C, --compare       compare each pair of source and destination files, and\n"
            "                        in some cases, do not modify the destination at all\n"
            "  -d, --directory     treat all arguments as directory names; create all\n"
            "                        components of the specified directories\n"),
          stdout);
    fputs(_("  -D                  create all leading components of DEST except the last,\n"
            "                        then copy SOURCE to DEST\n"
            "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
            "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
            "  -o, --owner=OWNER   set ownership (super-user only)\n"),
          stdout);
    fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
            "                        to corresponding destination files\n"
            "  -s, --strip         strip symbol tables\n"
            "      --strip-program=PROGRAM  program used to strip binaries\n"
            "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
            "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
            "  -T, --no-target-directory  treat DEST as a normal file\n"
            "  -v, --verbose       print the name of each directory as it is created\n"),
          stdout);
    fputs(_("      --preserve-context  preserve SELinux security context\n"
            "  -Z, --context[=CTX]     set SELinux security context of destination file to\n"
            "                            default type, or to CTX if specified\n"),
          stdout);
    fputs(_("      --help     display this help and exit\n"), stdout);
    fputs(_("      --version  output version information and exit\n"), stdout);
    // The options of this program beyond the traditional ones.
    fputs("\n", stdout);
    fputs(_("      --keep-debug=DIR  with -s, first keep the debug information in a\n"
            "                        file under DIR, found by the build ID\n"
            "      --pairs-from=FILE  install the SOURCE DEST pairs of names in FILE\n"
            "                        (- for standard input), one name per line, each\n"
            "                        pair as with -T\n"
            "      --zero          with --pairs-from, names end with a NUL byte\n"),
          stdout);
    fputs(_("\n"
            "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
            "The version control method may be selected via the --backup option or through\n"
            "the VERSION_CONTROL environment variable.  Here are the values:\n"
            "\n"),
          stdout);
    fputs(_("  none, off       never make backups (even if --backup is given)\n"
            "  numbered, t     make numbered backups\n"
            "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
            "  simple, never   always make simple backups\n"),
          stdout);
    emit_ancillary_info();
  }
  exit(status);
}

// ---- main ----

int install_main(int argc, char **argv)
{
  int exit_status = EXIT_SUCCESS;
  const char *specified_mode = nullptr;
  bool make_backups = false;
  const char *backup_suffix_string;
  const char *version_control_string = nullptr;
  bool mkdir_and_install = false;
  cp_options x;
  const char *target_directory = nullptr;
  bool no_target_directory = false;
  bool strip_program_specified = false;
  const char *scontext = nullptr;

  selinux_enabled = selinux_is_enabled();

  set_program_name(argv[0]);
  setlocale(LC_ALL, "");
  bindtextdomain(PACKAGE, LOCALEDIR);
  textdomain(PACKAGE);
  atexit(close_stdin);
  xalloc_install_new_handler();

  cp_option_init(&x);

  owner_name = nullptr;
  group_name = nullptr;
  strip_files = false;
  dir_arg = false;
  umask(0);

  backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");

  int optc;
  while ((optc = getopt_long(argc, argv, "bcCsDdg:m:o:pt:TvS:Z", long_options, nullptr)) != -1) {
    switch (optc) {
    case 'b':
      make_backups = true;
      if (optarg)
        version_control_string = optarg;
      break;
    case 'c':
      break;
    case 'C':
      copy_only_if_needed = true;
      break;
    case 's':
      strip_files = true;
      // The strip program's status must be collectable even when the caller
      // ignores SIGCHLD.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      strip_program = xstrdup(optarg);
      strip_program_specified = true;
      break;
    case 'd':
      dir_arg = true;
      break;
    case 'D':
      mkdir_and_install = true;
      break;
    case 'v':
      x.verbose = true;
      break;
    case 'g':
      group_name = optarg;
      break;
    case 'm':
      specified_mode = optarg;
      break;
    case 'o':
      owner_name = optarg;
      break;
    case 'p':
      x.preserve_timestamps = true;
      break;
    case 'S':
      make_backups = true;
      backup_suffix_string = optarg;
      break;
    case 't': {
      if (target_directory)
        error(EXIT_FAILURE, 0, _("multiple target directories specified"));
      struct stat st;
      if (stat(optarg, &st) != 0)
        error(EXIT_FAILURE, errno, _("failed to access %s"), quote(optarg));
      if (!S_ISDIR(st.st_mode))
        error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(optarg));
      target_directory = optarg;
      break;
    }
    case 'T':
      no_target_directory = true;
      break;
    case PRESERVE_CONTEXT_OPTION:
      if (!selinux_enabled) {
        error(0, 0, _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
        break;
      }
      x.preserve_security_context = true;
      use_default_selinux_context = false;
      break;
    case 'Z':
      if (selinux_enabled) {
        if (optarg)
          scontext = optarg;
        else
          x.set_security_context = true;
        use_default_selinux_context = false;
      } else if (optarg) {
        error(0, 0, _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
      }
      break;
    case KEEP_DEBUG_OPTION:
      keep_debug_dir = optarg;
      break;
    case PAIRS_FROM_OPTION:
      pairs_from = optarg;
      break;
    case ZERO_OPTION:
      pairs_zero = true;
      break;
    case HELP_OPTION:
      usage(EXIT_SUCCESS);
    case VERSION_OPTION:
      version_etc(stdout, command_name, PACKAGE_NAME, PACKAGE_VERSION, PACKAGE_AUTHOR,
                  static_cast<const char *>(nullptr));
      exit(EXIT_SUCCESS);
    default:
      usage(EXIT_FAILURE);
    }
  }

  // Validation, in this order; nothing on the file system changes before it
  // is complete.
  if (dir_arg && strip_files)
    error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
  if (dir_arg && target_directory)
    error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));

  if (backup_suffix_string)
    simple_backup_suffix = xstrdup(backup_suffix_string);

  x.backup_type = (make_backups ? xget_version(_("backup type"), version_control_string)
                                : no_backups);

  if (x.preserve_security_context && (x.set_security_context || scontext))
    error(EXIT_FAILURE, 0, _("cannot set target context and preserve it"));
  if (scontext && qs_setfscreatecon(scontext) < 0)
    error(EXIT_FAILURE, errno, _("failed to set default file creation context to %s"),
          quote(scontext));

  int n_files = argc - optind;
  char **file = argv + optind;

  if (pairs_from) {
    // The list holds the operands, each pair as with -T.
    if (dir_arg)
      error(EXIT_FAILURE, 0, _("--pairs-from cannot be combined with %s"), "--directory (-d)");
    if (target_directory)
      error(EXIT_FAILURE, 0, _("--pairs-from cannot be combined with %s"),
            "--target-directory (-t)");
    if (no_target_directory)
      error(EXIT_FAILURE, 0, _("--pairs-from cannot be combined with %s"),
            "--no-target-directory (-T)");
    if (0 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[0]));
      usage(EXIT_FAILURE);
    }
  } else if (n_files <= !(dir_arg || target_directory)) {
    if (n_files <= 0)
      error(0, 0, _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote(file[0]));
    usage(EXIT_FAILURE);
  }

  if (no_target_directory) {
    if (target_directory)
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (2 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[2]));
      usage(EXIT_FAILURE);
    }
  } else if (!(dir_arg || target_directory || pairs_from)) {
    if (2 <= n_files && target_directory_operand(file[n_files - 1]))
      target_directory = file[--n_files];
    else if (2 < n_files)
      error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(file[n_files - 1]));
  }

  if (specified_mode) {
    mode_change *change = mode_compile(specified_mode);
    if (!change)
      error(EXIT_FAILURE, 0, _("invalid mode %s"), quote(specified_mode));
    mode = mode_adjust(0, false, 0, change, nullptr);
    dir_mode = mode_adjust(0, true, 0, change, &dir_mode_bits);
    free(change);
  }

  if (strip_program_specified && !strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (keep_debug_dir && !strip_files)
    error(0, 0, _("WARNING: ignoring --keep-debug option as -s option was not specified"));
  if (pairs_zero && !pairs_from)
    error(0, 0, _("WARNING: ignoring --zero option as --pairs-from option was not specified"));

  if (copy_only_if_needed && x.preserve_timestamps) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (copy_only_if_needed && strip_files) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (copy_only_if_needed && extra_mode(mode))
    error(0, 0,
          _("the --compare (-C) option is ignored when you specify a mode with non-permission bits"));

  get_ids();

  if (keep_debug_dir)
    objcopy_program_name = xstrdup(objcopy_program(strip_program).c_str());
  NameList pairs;
  if (pairs_from && pairs.open(pairs_from, pairs_zero) != 0)
    error(EXIT_FAILURE, errno, _("cannot read %s"), quote(pairs_from));

  if (dir_arg) {
    exit_status = savewd_process_files(n_files, file, process_dir, &x);
  } else {
    hash_init();
    if (pairs_from) {
      if (!install_pairs(pairs, mkdir_and_install, &x))
        exit_status = EXIT_FAILURE;
    } else if (!target_directory) {
      if (!(mkdir_and_install ? install_file_in_file_parents(file[0], file[1], &x)
                              : install_file_in_file(file[0], file[1], &x)))
        exit_status = EXIT_FAILURE;
    } else {
      dest_info_init(&x);
      for (int i = 0; i < n_files; i++)
        if (!install_file_in_dir(file[i], target_directory, &x))
          exit_status = EXIT_FAILURE;
    }
  }

  exit(exit_status);
}

} // namespace qs
