// The one owner of the file being installed: it makes the file, holds its
// descriptor from creation to the end, gives it its owner, group, mode and
// times through that descriptor, and ends with commit() or abandon().
#ifndef QS_DESTINATION_H
#define QS_DESTINATION_H

#include "fd.h"
#include "replace.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace qs {

// What a directory tells about every regular file created in it, read once
// per run for a directory that receives many files (read_dir_facts) and
// trusted for a file only when that file is on the directory's file system.
struct Dir_facts {
  dev_t dev = 0;            // the directory's file system
  bool no_acl = false;      // a file made there carries no access ACL
  bool quiet_close = false; // closing such a file cannot fail
};

// Reads the facts of DIR (stat, statfs and one look for its default access
// control list). A file made there inherits no access ACL when DIR has no
// default ACL (or the file system has none) and only the effective user
// can give it one (it owns DIR). Closing cannot fail on a file system that
// keeps nothing to report until the close (ext2/3/4, tmpfs). A failed look
// leaves that fact false.
void read_dir_facts(const char *dir, Dir_facts *facts);

// Where the file is created: exclusively at the final name, so that it is
// visible from its creation; or under a temporary name beside it (see
// tempname.h), renamed over the final name by commit(), so that the name
// shows either the old file or the complete new one.
enum class Placement { final_name, temporary };

class Destination {
public:
  // A destination to be made at NAME, which must outlive the object.
  explicit Destination(const char *name, Placement way = Placement::final_name);
  Destination(const Destination &) = delete;
  Destination &operator=(const Destination &) = delete;
  // abandon(), unless commit(), abandon() or finish() ran.
  ~Destination();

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
  // The file will be made in the directory that FACTS (which must outlive
  // this object) describe; create() and stat() then decide what of them
  // holds for the file.
  void use_dir_facts(const Dir_facts *facts)
  {
    facts_ = facts;
  }
  // Staged only: takes BACKUP (a new text), a link to the old file made as
  // its backup, which abandon() removes again.
  void keep_backup(char *backup);
  // Staged only: once the file is in place, its destination keeps only N
  // numbered backups (the kept backup is a numbered one).
  void prune_backups_after_commit(size_t n)
  {
    staging_.keep_backups = n;
  }
  // fstat of the held file into *SB; also records its identity, and for a
  // file just created its permission bits. 0, or -1 with errno.
  int stat(struct stat *sb);
  // Takes FD, an open descriptor of the existing file at the name whose
  // status is SB, which this run did not make (compare mode keeps it).
  void adopt(Fd fd, const struct stat &sb);

  // After a program that may have replaced the file at the name (the strip
  // program) has run. If the name still leads to the held file, nothing
  // changes. A replacement is taken instead only when it is a regular file
  // with one link, owned by the effective user; otherwise (or when the name
  // cannot be opened) every later attribute step fails with its message and
  // the error EPERM (or that of the open) and nothing is done to the file.
  void recheck_after_replacement();

  // The attribute steps, through the descriptor only. Each reports its own
  // failure ("cannot change ownership of %s", "cannot change permissions
  // of %s", "cannot set time stamps for %s") and returns false.
  // OWNER or GROUP -1 leaves that one unchanged.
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
  // to sync %s" and returns false.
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
  // for the -v line. False after reporting (the file is abandoned).
  bool commit_later(const char *src);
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
  bool mode_known_ = false; // mode_ holds the bits of the file just created
  mode_t mode_ = 0;
  bool no_acl_ = false;      // it carries no access ACL
  bool quiet_close_ = false; // closing it cannot fail
  Staging staging_;          // staged: the temporary name and the backup link
};

} // namespace qs

#endif
