// The record of what a run installed (--record, --record-root): one mtree(5)
// entry per file installed or kept and per directory made or adjusted,
// appended to a manifest that several runs may share.
//
// A run queues the entries of one operand while it works on it and writes
// them in one piece once the operand has succeeded; an operand that fails
// drops them. Nothing here does anything until record_open has been called.
#ifndef QS_RECORD_H
#define QS_RECORD_H

#include "digest.h"
#include "iddb.h"
#include "mtree.h"

#include <ctime>
#include <string>
#include <sys/stat.h>

namespace qs {

// Opens FILE for appending (created with mode 0644 when missing) and fixes
// the starting directory, against which relative names are read, and ROOT
// (null: "/"), below which names are recorded. FILE must be a regular file
// of its own name: a symbolic link there is not followed, and anything but
// a regular file is refused (as ENXIO). A record that cannot be opened is
// fatal: "cannot open record %s".
void record_open(const char *file, const char *root);

// For a preview: the checks of record_open (and from then on those of
// record_check), with nothing made or opened to write: a FILE that does
// not exist yet passes when its directory is one that the effective user
// may write; one that exists is looked at through a path-only descriptor
// and gets the refusals of record_open. No entry is ever queued or written.
void record_open_check(const char *file, const char *root);

// Whether a record is being written.
bool record_active();

// The entries name owners and groups by IDS (--ids-from, whose databases
// must outlive the run) instead of this machine's databases.
void record_names_from(const Id_source &ids);

// Owner and group to record in place of the files' own under
// --unprivileged: for entries that got the run's -o/-g (files, operands of
// -d) OWNER and GROUP, for the others (the ancestors that are made) uid and
// gid 0. A null name with id -1 in OWNER or GROUP means that no -o or -g
// was given (so 0 is recorded).
void record_unprivileged_ids(const mtree_id &owner, const mtree_id &group);

// Tells the record that the user database names UID USER (and the group
// database GID GROUP), so that entries of those ids need no lookup. A null
// name tells nothing.
void record_known_names(const char *user, uid_t uid, const char *group, gid_t gid);

// Whether NAME may be recorded: true without a record or when NAME lies
// inside the record root. Otherwise writes "%s is outside the record root
// %s" (or, for a relative NAME when the starting directory is unknown,
// "cannot write record %s") and returns false.
bool record_check(const char *name);

// What every entry of this run carries besides its status: under
// --record-digest the digest of ALGO of each file's content, under
// --record-tags TAGS (null: none). Set before the first entry.
void record_extras(Digest_algo algo, const char *tags);

// Under --record-digest, the digest of the file NAME into *HEX, read
// through FD (any open descriptor of the file, even write-only or
// path-only), or when FD is -1 from NAME itself (not following a last
// symbolic link). True without a digest to record; false after "cannot read
// %s".
bool record_digest(const char *name, int fd, std::string *hex);

// Queues the entry of the regular file NAME with its final status FINAL
// and, with a digest to record, DIGEST (from record_digest; null: computed
// here from NAME). False after "cannot read %s" when the digest cannot be
// computed. Does nothing without a record. When the file is set-user-ID or
// set-group-ID and its owner or group is a name without a number, a
// warning naming NAME and the owner or group follows the entry once it is
// written.
bool record_installed_file(const char *name, const struct stat &final,
                           const std::string *digest = nullptr);

// Queues the entry of the symbolic link NAME holding TEXT, with its final
// status FINAL: its owner and group, and its time only when WITH_TIME.
// Does nothing without a record.
void record_link(const char *name, const struct stat &final, const char *text, bool with_time);

// Queues the entry of the directory NAME with its final status FINAL.
// OPERAND: it got the run's owner, group and mode (an operand of -d), as
// opposed to an ancestor made on the way. A name outside the record root
// (an ancestor above it) is not recorded. Does nothing without a record.
void record_dir(const char *name, const struct stat &final, bool operand);

// The status of the directory NAME, given relative to the starting
// directory whatever the current one is (following a last symbolic link
// when FOLLOW), for record_dir. 0, or -1 with errno.
int record_stat_dir(const char *name, bool follow, struct stat *st);

// Writes the queued entries (after the "#mtree" line when the record is
// empty) with one write while holding an exclusive lock on the record, and
// empties the queue. True when there was nothing to write or it was
// written; false after "cannot write record %s". While deferred, keeps the
// queue and returns true.
bool record_commit();

// In a child process that does directory work for the run (when the
// starting directory cannot be opened), writes the entries that the child
// queued itself at once, since it ends before its operand does; what it
// inherited is written by the parent.
void record_commit_in_child();

// Another open file description of the record (its own lock, so that one
// worker's lock keeps the others out): a new descriptor, or -1 with errno.
// For record_worker. -1 with EBADF when no record is open.
int record_open_description();

// In a worker process of the run (--jobs): FD, from
// record_open_description, becomes the record's descriptor, and this
// process counts as the one that opened the record.
void record_worker(int fd);

// Drops the queued entries.
void record_discard();

// While DEFER is set, record_commit keeps the entries queued (for a run
// that must record everything at its end or nothing); clearing it leaves
// them for the next record_commit.
void record_defer(bool defer);

// Under --unprivileged, the owner or group to record for the -o/-g text
// NAME into *OUT: a name the database knows (KNOWN) with its id ID, else a
// number by the id rule up to MAX, else a well-formed name without a
// number. False when it is none of these (a number out of range included).
bool record_id_of(const char *name, bool known, unsigned long id, unsigned long max, mtree_id *out);

// Whether NAME is a well-formed user or group name for a machine that does
// not know it: the portable characters (letters, digits, ".", "_", "-", not
// "-" first, an optional "$" last), at most 32 bytes.
bool well_formed_account_name(const char *name);

// Reads TEXT, a decimal number of seconds since 1970 (digits only), into
// *EPOCH. False when it is empty, holds another character or exceeds the
// largest time_t.
bool parse_epoch(const char *text, time_t *epoch);

} // namespace qs

#endif
