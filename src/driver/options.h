// The options of the command line in one table, from which the long-option
// array of getopt_long, the short-option string and the paragraph of our
// own options in --help are made. A new option is a row here, a field in
// the part of Install_settings it belongs to (install.h), its case in
// parse_options and its checks in validate (install.cc).
#ifndef QS_OPTIONS_H
#define QS_OPTIONS_H

#include <climits>
#include <cstdio>
#include <getopt.h>
#include <span>

namespace qs {

// What getopt_long returns for the options that have no short letter (the
// others return their letter).
enum Option_id {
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
  RECORD_DIGEST_OPTION,
  RECORD_TAGS_OPTION,
  FINISH_RECORD_OPTION,
  VERIFY_OPTION,
  UNINSTALL_OPTION,
  LINK_OPTION,
  IDS_FROM_OPTION,
  PREVIEW_OPTION,
  PROGRESS_OPTION,
  JOBS_OPTION,
};

// How a short letter takes its argument.
enum class Short_arg { none, required };

// One option of the command line.
struct Option_spec {
  const char *name;     // the long name without "--"; null for a short letter alone
  int has_arg;          // of the long name: no_argument, required_argument, optional_argument
  int id;               // the short letter, or an Option_id
  bool letter;          // the id is also a short option "-ID"
  Short_arg letter_arg; // whether "-ID" takes an argument ("-g GROUP"; "-b" does not)
  const char *help;     // our own options: their lines of --help (untranslated); else null
};

// The table, long names in the order of --help (getopt_long names the
// candidates of an ambiguous abbreviation in this order).
std::span<const Option_spec> option_table();

// getopt_long's array of the long names, ended by an entry of zeros.
const struct option *long_options();

// getopt_long's string of the short letters ("g:" for one that takes an
// argument).
const char *short_options();

// The paragraph of our own options in --help, on standard output: an empty
// line, then the lines of each, translated.
void emit_own_options();

} // namespace qs

#endif
