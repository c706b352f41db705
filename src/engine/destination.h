// The one owner of the file being installed: it makes the file, holds its
// descriptor from creation to the end, gives it its owner, group, mode and
// times through that descriptor, and ends with commit() or abandon(). It
// may make a link instead of a copy: a link has no descriptor of its own,
// and its attribute steps go through its directory's.
#ifndef QS_DESTINATION_H
#define QS_DESTINATION_H

#include "fd.h"
#include "replace.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace qs {

// What a directory tells about every regular file created in it, read once
// per run for a directory that receives many files (read_dir_facts) from a
// descriptor of it that stays open. What a file inherits from its directory
// (no_acl) is trusted only for a file created relative to that descriptor;
// what the file system tells (quiet_close), for a file on the directory's
// file system.
struct Dir_facts {
  dev_t dev = 0;            // the directory's file system
  bool no_acl = false;      // a file made there carries no access ACL
  bool quiet_close = false; // closing such a file cannot fail
  int fd = -1;              // the directory they were read from, or -1
  // Only the effective user can add, rename or remove names in it: no other
  // user can put something else at a name made there.
  bool ours_alone = false;
};

// Opens DIR (a descriptor kept in FACTS->fd for the rest of the run) and
// reads its facts through that descriptor (fstat, fstatfs and one look for
// its default access control list). A file made there inherits no access
// ACL when DIR has no default ACL (or the file system has none) and only
// the effective user can give it one (it owns DIR). Closing cannot fail on
// a file system that keeps nothing to report until the close (ext2/3/4,
// tmpfs). A failed look leaves that fact false; a directory that cannot be
// opened has no facts (fd -1).
void read_dir_facts(const char *dir, Dir_facts *facts);

// Where the file is created: exclusively at the final name, so that it is
// visible from its creation; or under a temporary name beside it (see
// tempname.h), renamed over the final name by commit(), so that the name
// shows either the old file or the complete new one.
enum class Placement { final_name, temporary };

// What is made at the name: a copy of the source's data, a hard link to the
// source (which shares its inode), or a symbolic link that holds a text.
enum class Made { copy, hard_link, symbolic_link };

// The name that the text TEXT of a symbolic link at NAME leads to, as the
// system resolves it: TEXT itself when absolute, else TEXT after NAME's
// directory part ("d/libfoo.so" and "libfoo.so.1" give "d/libfoo.so.1").
std::string link_target_name(const char *name, const char *text);

// The relative name that leads from the directory DIR to TARGET, both
// canonical absolute names: "libfoo.so.1" when TARGET lies in DIR,
// "../../build/foo" elsewhere; "." for DIR itself.
std::string relative_name(const std::string &target, const std::string &dir);

class Destination {
public:
  // A destination to be made at NAME, which must outlive the object.
  explicit Destination(const char *name, Placement way = Placement::final_name);
  Destination(const Destination &) = delete;
  Destination &operator=(const Destination &) = delete;
  // abandon(), unless commit(), abandon() or finish() ran.
  ~Destination();

  // The destination is to be a link of the kind MADE (not Made::copy) that
  // holds the text TEXT (a symbolic link), or names the file TEXT (a hard
  // link, made to what a symbolic link there leads to). TEXT must outlive
  // the object. Then create_link() makes it in place of create().
  void make_link(Made made, const char *text)
  {
    made_ = made;
    link_text_ = text;
  }
  // What is made at the name.
  Made made() const
  {
    return made_;
  }
  // Whether it is a link (no data descriptor; no mode of its own to set).
  bool is_link() const
  {
    return made_ != Made::copy;
  }
  // The text given to make_link(), or null.
  const char *link_text() const
  {
    return link_text_;
  }

  // The final name.
  const char *name() const
  {
    return name_;
  }
  // The descriptor of the file, or -1: write-only after create(); read-only
  // (or, for a replacement that cannot be read, path-only) otherwise.
  int fd() const
  {
    return fd_.get();
  }
  // Whether this object made the file that it holds.
  bool created() const
  {
    return created_;
  }
  // Whether the file is made under a temporary name.
  bool staged() const
  {
    return way_ == Placement::temporary;
  }
  // The name that leads to the file now: its temporary name until commit()
  // when staged, else the final name. Messages name the final name.
  const char *made_name() const
  {
    return staging_.temp != nullptr ? staging_.temp : name_;
  }

  // Creates the file exclusively with permission bits MODE (umask applied)
  // and holds it open for writing: at the final name, or when staged under
  // a new temporary name. 0, or -1 with errno (EEXIST when the name exists,
  // a dangling symbolic link included); nothing is reported.
  int create(mode_t mode);
  // Makes the link that make_link() asked for exclusively, relative to a
  // descriptor of its directory (held to the end): at the final name, or
  // when staged under a new temporary name. *SB gets the status of what the
  // name then shows, not following a link. That is taken for the link made
  // only when it is the inode of SOURCE (a hard link; the source's status
  // as examined) or a link of the effective user that holds the text (a
  // symbolic one); otherwise every attribute step fails with EPERM and it
  // is never removed as ours. 0, or -1 with errno (EEXIST when the name
  // exists); nothing is reported.
  int create_link(struct stat *sb, const struct stat &source);
  // The file will be made in the directory that FACTS (which must outlive
  // this object) describe, under the last component of its name. create()
  // then makes it at the final name relative to the facts' descriptor, so
  // that it lands in the directory they were read from wherever the name
  // leads now, and stat() decides what of them holds for the file.
  void use_dir_facts(const Dir_facts *facts);
  // lstat and unlink of the final name: relative to the facts' descriptor,
  // by the last component, where create() makes the file there (so that
  // all three reach the same directory); otherwise by the name. 0, or -1
  // with errno.
  int lstat_name(struct stat *st) const;
  int unlink_name() const;
  // Staged only: takes BACKUP (a new text), a link to the old file made as
  // its backup, which abandon() removes again.
  void keep_backup(char *backup);
  // A numbered backup of the old file was made: once the file is in place
  // and its operand has succeeded, the destination keeps only KEEP numbered
  // backups (prune_backups, or the ledger after commit_later).
  void bound_backups(size_t keep)
  {
    keep_backups_ = keep;
  }
  // After commit() and the rest of the operand went well: the bound that
  // bound_backups set, on the backups owned by the effective user or by
  // OWNER (the owner the file was installed with, or -1), found beside the
  // file this object made (prune_numbered_backups; with VERBOSE "removed
  // %s" for each). Nothing without a bound, or after commit_later. False
  // when a backup could not be removed (a warning was reported).
  bool prune_backups(uid_t owner, bool verbose);
  // The bound that bound_backups set (0: none).
  size_t backup_bound() const
  {
    return keep_backups_;
  }
  // fstat of the held file into *SB; also records its identity, and for a
  // file just created its permission bits. 0, or -1 with errno.
  int stat(struct stat *sb);
  // Takes FD, an open descriptor of the existing file at the name whose
  // status is SB, which this run did not make (compare mode keeps it).
  void adopt(Fd fd, const struct stat &sb);
  // A hard link made or kept: a new read-only descriptor of the file it
  // names (the source's content), opened by its name in the held directory
  // (the temporary name while staged) without following a link, and only
  // while that name still holds the inode that was linked (else EPERM). An
  // empty Fd with errno otherwise.
  Fd open_hard_link() const;
  // Takes the existing link at the name, whose own status is SB, which this
  // run did not make (compare mode keeps it); its directory is opened for
  // the attribute steps. 0, or -1 with errno.
  int adopt_link(const struct stat &sb);

  // While a program works on the file in a private directory: the file is
  // reached as NAME in the directory DIRFD (both kept valid by the caller),
  // and recheck_after_replacement looks there. NAME null: by its name again.
  void reached_at(int dirfd, const char *name)
  {
    at_dir_ = dirfd;
    at_name_ = name;
  }

  // After a program that may have replaced the file at the name (the strip
  // program) has run. If the name (or where reached_at says the file is)
  // still leads to the held file, nothing changes. A replacement is taken
  // instead only when it is a regular file with one link, owned by the
  // effective user; otherwise (or when the name cannot be opened) every
  // later attribute step fails with its message and the error EPERM (or
  // that of the open) and nothing is done to the file.
  void recheck_after_replacement();

  // The attribute steps, through the descriptor only. Each reports its own
  // failure ("cannot change ownership of %s", "cannot change permissions
  // of %s", "cannot set time stamps for %s") and returns false.
  // OWNER or GROUP -1 leaves that one unchanged. On a link, owner and times
  // go to the link itself by its name in the held directory, and only while
  // that name still holds the link that was made (or kept), else the step
  // fails with EPERM; set_mode does nothing (a symbolic link has no mode of
  // its own, a hard link's is its source's).
  bool set_owner(uid_t owner, gid_t group);
  bool set_mode(mode_t mode);
  // TS: access time, then modification time (see fdutimens).
  bool set_times(const struct timespec ts[2]);
  // The permission bits MODE, with any access control list replaced by the
  // minimal one (set_acl, which reports its own failure). Needs the
  // descriptor of create(). What create() and stat() made known (the bits
  // the file was made with; no ACL where the directory's facts say so) is
  // not asked again.
  bool set_mode_acl(mode_t mode);
  // The same, except that the access entries the file inherited from its
  // directory's default list stay, with MODE's group bits as their mask
  // (set_inherited_acl, which reports its own failure).
  bool set_mode_inherited_acl(mode_t mode);
  // Flushes the file's data and attributes to the disk (fsync; a path-only
  // descriptor through a readable one of the same file). Reports "failed
  // to sync %s" and returns false. A link has nothing of its own to flush:
  // the sync of its directory carries it.
  bool sync();

  // The data are complete. The descriptor that wrote them is closed, its
  // failure reported ("failed to close %s", false); a duplicate taken first
  // carries the attribute steps. When no duplicate can be had, the writing
  // descriptor itself stays open for them. Where the directory's facts say
  // that closing it cannot fail, it stays open for them without a duplicate.
  bool end_writing();
  // Closes the held descriptor; "failed to close %s" and false when closing
  // fails. The file stays as it is. Idempotent.
  bool close();
  // Makes the file final at its name, then close(). False after reporting.
  // Staged (and made): close(), then the rename over the final name
  // (staging_commit); a failure of either abandons the file and keeps the
  // old one.
  bool commit();
  // Staged only: close(), then hands the file to the ledger, where it waits
  // for the other operands of the run (ledger_commit); SRC is its source,
  // for the -v line, and the bound of bound_backups goes with it, for the
  // backups of the effective user and of OWNER (as in prune_backups). False
  // after reporting (the file is abandoned).
  bool commit_later(const char *src, uid_t owner);
  // Closes the descriptor and removes the file if this object created it
  // and the name still leads to it (created() is false once it is gone).
  // True, or false with errno when the removal fails. Reports nothing.
  // Staged: removes the temporary file and the backup link (reporting one
  // that stays: "cannot remove %s").
  bool abandon();
  // Ends a run of steps that succeeded (OK) or failed: commit() when OK;
  // otherwise what the way of making allows. A file made at the final name
  // is kept (a failed operand leaves what it made), so that is commit() too;
  // a staged one is abandoned.
  bool finish(bool ok);

private:
  // Whether the name now leads to the held file.
  bool name_is_held() const;
  // The last component of the name, under which create() makes the file
  // relative to the facts' descriptor; null when there is none to use.
  const char *name_in_facts_dir() const;
  // stat and open where the file is reached now (see reached_at); no link
  // is followed by the stat.
  int lstat_reached(struct stat *st) const;
  int open_reached(int flags) const;
  // Tells the staging the identity of the held file, which its final name
  // must show after the rename.
  void note_identity();
  // Opens the directory of the name, path-only, as the one a link is made,
  // checked and given its attributes in (dir_fd_). 0, or -1 with errno.
  int hold_link_dir();
  // A link: whether its name in the held directory still holds the link
  // that was made or kept. 0, or -1 with errno (EPERM: it holds another).
  int link_is_held() const;
  // The last component of made_name(), for the calls relative to dir_fd_.
  const char *made_base() const;
  // Whether SB, the status of made_base() just after the symbolic link was
  // made, is a link of the effective user that holds link_text_.
  bool is_own_link(const struct stat &sb) const;
  // Reports the message MSGID (untranslated) for the name with the error
  // ERR; false.
  bool fail(const char *msgid, int err) const;

  const char *name_;
  Placement way_;
  Fd fd_;
  bool created_ = false;
  bool done_ = false;  // commit(), abandon() or finish() ran
  int lost_errno_ = 0; // the held file is no longer the one at the name
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool identity_known_ = false;
  const Dir_facts *facts_ = nullptr;
  const char *facts_base_ = nullptr; // name_in_facts_dir(), found by use_dir_facts
  bool made_in_facts_dir_ = false;   // created relative to facts_->fd
  bool mode_known_ = false;          // mode_ holds the bits of the file just created
  mode_t mode_ = 0;
  bool no_acl_ = false;      // it carries no access ACL
  bool quiet_close_ = false; // closing it cannot fail
  size_t keep_backups_ = 0;  // bound_backups
  Staging staging_;          // staged: the temporary name and the backup link
  int at_dir_ = -1;          // with at_name_: where the file is reached instead
  const char *at_name_ = nullptr;
  Made made_ = Made::copy;
  const char *link_text_ = nullptr;
  Fd dir_fd_; // a link: the directory that holds it (path-only)
};

} // namespace qs

#endif
