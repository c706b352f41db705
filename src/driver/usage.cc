// The help and version texts.
#include "install.h"
#include "options.h"

#include "dirname.h"
#include "progname.h"
#include "system.h"
#include "version-etc.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qs {

// Prints the texts a user gets instead of a run: the full help, the one-line hint after a bad
// command line, and the version. usage() chooses by its status argument: a failure status gets the
// hint on standard error, success gets the whole help on standard output, built by the helpers in
// the order in which they are called. Both usage() and version() end in exit(), so control does
// not come back to their caller.
void emit_try_help()
{
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_name);
}

namespace {

void emit_mandatory_arg_note()
{
  fputs(_("\nMandatory arguments to long options are mandatory for short options too.\n"), stdout);
}

void emit_ancillary_info()
{
  // The leading newline sets this part off from the backup methods printed before it.
  printf(_("\n%s online help: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);
  locale_ensure();
  // With a null locale argument setlocale only asks for the current setting and changes nothing.
  // It may return null, hence the test before the comparison.
  const char *lc_messages = setlocale(LC_MESSAGES, nullptr);
  // Only the first three characters count: "en_US.UTF-8" skips the line on translation bugs,
  // "de_DE.UTF-8" prints it, and so does "C", which does not begin with "en_".
  if (lc_messages && strncmp(lc_messages, "en_", 3) != 0) {
    // TRANSLATORS: the translation team's address follows this text.
    printf(_("Report %s translation bugs to "), last_component(program_name));
    // The address is printed outside _(), so a translated message cannot alter it.
    printf("<%s>\n", PACKAGE_TRANSLATION_URL);
  }
  // Leading directories are dropped here: a program run as /usr/bin/qinstall yields 'qinstall
  // invocation'.
  printf(_("For complete documentation, run: info quaystone '%s invocation'\n"),
         last_component(program_name));
}

} // namespace

// The traditional options, but for --help and --version.
static void emit_traditional_options()
{
  // fputs takes the text literally, so a percent sign in it or in a translation needs no doubling,
  // unlike in the printf calls.
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare each pair of source and destination files, and\n"
          "                        in some cases, do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  // The default mode is spelled out as text (rwxr-xr-x is 0755), so changing the default means
  // changing this string too.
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
}

// The backup suffix and the words of the version control methods.
static void emit_backup_methods()
{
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
}

void usage(int status)
{
  if (status != EXIT_SUCCESS) {
    emit_try_help();
  } else {
    // Each of the four forms has its own %s, so adding or dropping a form must change the argument
    // list as well.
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
    emit_traditional_options();
    fputs(_("      --help     display this help and exit\n"), stdout);
    fputs(_("      --version  output version information and exit\n"), stdout);
    emit_own_options();
    emit_backup_methods();
    emit_ancillary_info();
  }
  // The caller's status becomes the exit status, and exit() flushes what is still buffered for
  // standard output.
  exit(status);
}

void version()
{
  // The name is a literal, so the version text does not vary with the name the program was run
  // under. The author names are a variable argument list that ends at a null pointer; the cast
  // gives that terminator the pointer type of the names.
  version_etc(stdout, "qinstall", PACKAGE_NAME, PACKAGE_VERSION, PACKAGE_AUTHOR,
              static_cast<const char *>(nullptr));
  exit(EXIT_SUCCESS);
}

} // namespace qs
