// Backup methods and the names of backup files: simple (NAME + suffix) and
// numbered (NAME.~N~).
#ifndef QS_BACKUPFILE_H
#define QS_BACKUPFILE_H

namespace qs {

enum backup_type {
  no_backups,                // never make backups
  simple_backups,            // always NAME + simple_backup_suffix
  numbered_existing_backups, // numbered if NAME already has numbered backups, else simple
  numbered_backups           // always NAME.~N~
};

// Suffix of simple backups, "~" unless the driver points it elsewhere;
// appended as it is.
extern const char *simple_backup_suffix;

// The method words accepted for a backup method, null-terminated, and their
// values (parallel to backup_args).
extern const char *const backup_args[];
extern const backup_type backup_types[];

// Newly allocated backup name for FILE under method BACKUP_TYPE (not
// no_backups); never null. A numbered name takes one more than the highest
// NAME.~N~ in FILE's directory (1 when there is none or the directory cannot
// be read). A name too long for the directory ends in "~" after as much of
// FILE's last component as fits.
// A directory is read once per run, the first time a numbered name is asked
// for in it; later names come from what that pass found, and a number handed
// out before is checked (one lstat) and passed over when it now names a file.
char *find_backup_file_name(const char *file, backup_type backup_type);

// Forgets what the directory passes found, so that the next numbered name
// reads its directory again (for callers that change directories behind
// this module's back, such as tests that remove and remake one).
void forget_scanned_directories();

// The method named by VERSION (any unambiguous abbreviation of a word of
// backup_args); null or empty means numbered_existing_backups. A bad word is
// reported for CONTEXT and ends the program through argmatch_die.
backup_type get_version(const char *context, const char *version);

// get_version(CONTEXT, VERSION), except that a null or empty VERSION is
// replaced by the environment variable VERSION_CONTROL, reported under the
// context "$VERSION_CONTROL".
backup_type xget_version(const char *context, const char *version);

} // namespace qs

#endif
