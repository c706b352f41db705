/*
 * Holds the table of options as constant data and derives from it, at compile time, what
 * getopt_long needs. Each derived array takes two passes over the table: a counting function gives
 * the size, then a filling function writes the entries in row order and ends with a terminator.
 * The two passes must select the same rows, since the size of one is the bound of the other. The
 * accessors at the end only hand out views of this static data, so they need no setup and can be
 * called in any order. The help printer is the one function that does work at run time.
 */
#include "options.h"

#include "system.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace qs {

namespace {

// These aliases fill the column for the short letter's argument, which is separate from that of
// the long name: "backup" takes an optional argument as a long option, but its letter b takes
// none. In rows whose letter flag is false the column is not read.
constexpr Short_arg no_arg = Short_arg::none;
constexpr Short_arg with_arg = Short_arg::required;

// The traditional options first, then ours with their help lines.
constexpr Option_spec table[] = {
    {"backup", optional_argument, 'b', true, no_arg, nullptr},
    {"compare", no_argument, 'C', true, no_arg, nullptr},
    {"context", optional_argument, 'Z', true, no_arg, nullptr},
    {"directory", no_argument, 'd', true, no_arg, nullptr},
    {"group", required_argument, 'g', true, with_arg, nullptr},
    {"mode", required_argument, 'm', true, with_arg, nullptr},
    {"no-target-directory", no_argument, 'T', true, no_arg, nullptr},
    {"owner", required_argument, 'o', true, with_arg, nullptr},
    {"preserve-timestamps", no_argument, 'p', true, no_arg, nullptr},
    {"preserve-context", no_argument, PRESERVE_CONTEXT_OPTION, false, no_arg, nullptr},
    {"strip", no_argument, 's', true, no_arg, nullptr},
    {"strip-program", required_argument, STRIP_PROGRAM_OPTION, false, no_arg, nullptr},
    {"suffix", required_argument, 'S', true, with_arg, nullptr},
    {"target-directory", required_argument, 't', true, with_arg, nullptr},
    {"verbose", no_argument, 'v', true, no_arg, nullptr},
    {"help", no_argument, HELP_OPTION, false, no_arg, nullptr},
    {"version", no_argument, VERSION_OPTION, false, no_arg, nullptr},
    {nullptr, no_argument, 'c', true, no_arg, nullptr},
    {nullptr, no_argument, 'D', true, no_arg, nullptr},
    {"atomic", no_argument, ATOMIC_OPTION, false, no_arg,
     N_("      --atomic        make each file under a temporary name beside its\n"
        "                        destination and rename it into place when complete\n")},
    {"all-or-nothing", no_argument, ALL_OR_NOTHING_OPTION, false, no_arg,
     N_("      --all-or-nothing  stage every file as --atomic does, and put them in\n"
        "                        place only if every operand succeeds\n")},
    {"sync", no_argument, SYNC_OPTION, false, no_arg,
     N_("      --sync          flush each file and its directory to the disk\n")},
    {"clamp-mtime", optional_argument, CLAMP_MTIME_OPTION, false, no_arg,
     N_("      --clamp-mtime[=EPOCH]  give installed files no access or modification\n"
        "                        time later than EPOCH (seconds since 1970;\n"
        "                        default: $SOURCE_DATE_EPOCH)\n")},
    {"record", required_argument, RECORD_OPTION, false, no_arg,
     N_("      --record=FILE   append an mtree(5) entry for each file and directory\n"
        "                        installed to FILE\n")},
    {"record-root", required_argument, RECORD_ROOT_OPTION, false, no_arg,
     N_("      --record-root=DIR  record names as ./NAME below DIR (default /)\n")},
    {"unprivileged", no_argument, UNPRIVILEGED_OPTION, false, no_arg,
     N_("      --unprivileged  change no owner or group; accept -o and -g names this\n"
        "                        system does not know and record them instead\n")},
    {"keep-debug", required_argument, KEEP_DEBUG_OPTION, false, no_arg,
     N_("      --keep-debug=DIR  with -s, first keep the debug information in a\n"
        "                        file under DIR, found by the build ID\n")},
    {"pairs-from", required_argument, PAIRS_FROM_OPTION, false, no_arg,
     N_("      --pairs-from=FILE  install the SOURCE DEST pairs of names in FILE\n"
        "                        (- for standard input), one name per line, each\n"
        "                        pair as with -T\n")},
    {"zero", no_argument, ZERO_OPTION, false, no_arg,
     N_("      --zero          with --pairs-from, names end with a NUL byte\n")},
    {"jobs", optional_argument, JOBS_OPTION, false, no_arg,
     N_("      --jobs[=N]      with --pairs-from, install up to N pairs at the same\n"
        "                        time (default: the number of online CPUs)\n")},
    {"inherit-acl", no_argument, INHERIT_ACL_OPTION, false, no_arg,
     N_("      --inherit-acl   keep the entries that the directory's default ACL gives\n"
        "                        a new file; the mode's group bits become their mask\n")},
    {"keep-backups", required_argument, KEEP_BACKUPS_OPTION, false, no_arg,
     N_("      --keep-backups=N  after making a numbered backup, keep only the N\n"
        "                        newest numbered backups of the file\n")},
    {"reflink", optional_argument, REFLINK_OPTION, false, no_arg,
     N_("      --reflink[=WHEN]  clone the data (copy-on-write) where the file system\n"
        "                        can; WHEN is auto (the default: copy where it\n"
        "                        cannot), always (fail where it cannot) or never\n")},
    {"record-digest", optional_argument, RECORD_DIGEST_OPTION, false, no_arg,
     N_("      --record-digest[=ALGO]  with --record or --finish-record, add the digest\n"
        "                        of each file; ALGO is sha256 (the default) or sha512\n")},
    {"record-tags", required_argument, RECORD_TAGS_OPTION, false, no_arg,
     N_("      --record-tags=TAGS  with --record, add tags=TAGS to each entry (with\n"
        "                        --finish-record, to each entry it adds)\n")},
    {"finish-record", required_argument, FINISH_RECORD_OPTION, false, no_arg,
     N_("      --finish-record=FILE  rewrite the record FILE as the sorted manifest of\n"
        "                        the tree below --record-root as it is now\n")},
    {"verify", required_argument, VERIFY_OPTION, false, no_arg,
     N_("      --verify=FILE   list each difference between the tree below\n"
        "                        --record-root and the record FILE\n")},
    {"uninstall", required_argument, UNINSTALL_OPTION, false, no_arg,
     N_("      --uninstall=FILE  remove what the record FILE lists below\n"
        "                        --record-root, keeping what changed since\n")},
    {"link", required_argument, LINK_OPTION, false, no_arg,
     N_("      --link=KIND     make each destination a link to its SOURCE instead of\n"
        "                        a copy: KIND is hard, symbolic (holding SOURCE as\n"
        "                        given), absolute (its canonical name) or relative\n"
        "                        (from the destination's directory)\n")},
    {"ids-from", required_argument, IDS_FROM_OPTION, false, no_arg,
     N_("      --ids-from=DIR  look -o and -g names up in DIR/passwd and DIR/group\n"
        "                        (another system's), not in this system's\n")},
    {"preview", no_argument, PREVIEW_OPTION, false, no_arg,
     N_("      --preview       print what -v would print, and change nothing\n")},
    {"progress", no_argument, PROGRESS_OPTION, false, no_arg,
     N_("      --progress      show a status line on standard error when it is a\n"
        "                        terminal\n")},
};

// Counts the rows that have a long name. The rows for c and D have none and must stay out of the
// long array: getopt_long stops at the first entry with a null name, so copying them would hide
// every row after them.
constexpr size_t count_long()
{
  // Adding the comparison adds 1 or 0 for each row.
  size_t n = 0;
  for (const Option_spec &o : table)
    n += o.name != nullptr;
  return n;
}

// Made when the program is compiled: the start of a run pays nothing for it.
constexpr std::array<struct option, count_long() + 1> make_long_options()
{
  // One entry more than the count leaves room for the terminator. The null third member of each
  // entry (the flag) makes getopt_long return the row's id instead of storing it.
  std::array<struct option, count_long() + 1> out{};
  size_t i = 0;
  for (const Option_spec &o : table)
    if (o.name != nullptr)
      out[i++] = {o.name, o.has_arg, nullptr, o.id};
  // Here i equals count_long(), the last index. If this function accepted more rows than the count
  // did, the write would be out of bounds, which is an error in a constant expression and so stops
  // the build.
  out[i] = {nullptr, 0, nullptr, 0};
  return out;
}

// The length of the short-option string without its null byte: one character for each letter and
// one more for a colon where the letter requires an argument. So "group" adds 2 (g:), "backup"
// adds 1 (b) and "atomic" adds 0.
constexpr size_t short_length()
{
  size_t n = 0;
  for (const Option_spec &o : table)
    n += o.letter ? 1 + (o.letter_arg == Short_arg::required) : 0;
  return n;
}

// Writes the letters in table order, which gives "bCZdg:m:To:psS:t:vcD": 15 letters and 5 colons,
// so 20 characters in an array of 21.
constexpr std::array<char, short_length() + 1> make_short_options()
{
  std::array<char, short_length() + 1> out{};
  size_t i = 0;
  for (const Option_spec &o : table) {
    // Rows without a letter have an id above CHAR_MAX, which would not fit the cast to char below.
    if (!o.letter)
      continue;
    out[i++] = static_cast<char>(o.id);
    if (o.letter_arg == Short_arg::required)
      out[i++] = ':';
  }
  // The array already starts as zeros; this write marks the end and, being a checked index, fails
  // the build if short_length() counted too few.
  out[i] = '\0';
  return out;
}

// Declaring these constexpr forces the evaluation at compile time, and at namespace scope gives
// them static storage, so the pointers handed out below stay valid for the whole run.
constexpr auto long_array = make_long_options();
constexpr auto short_array = make_short_options();

} // namespace

// The span refers to the table itself, not to a copy, and includes the rows that lack a long name
// or a help text, so a caller must check those pointers for null.
std::span<const Option_spec> option_table()
{
  return table;
}

const struct option *long_options()
{
  return long_array.data();
}

const char *short_options()
{
  return short_array.data();
}

// The table holds the help texts untranslated, only marked by N_, because it is built at compile
// time; the lookup by _ has to wait until here, when the locale is known. Rows with a null help,
// the traditional options, are skipped. Each text brings its own indentation and final newline,
// and fputs writes it as it is, so a percent sign in a text or its translation has no special
// meaning.
void emit_own_options()
{
  fputs("\n", stdout);
  for (const Option_spec &o : table)
    if (o.help != nullptr)
      fputs(_(o.help), stdout);
}

} // namespace qs
