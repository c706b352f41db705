// The one owner of the file being installed: it makes the file, holds its
// descriptor from creation to the end, gives it its owner, group, mode and
// times through that descriptor, and ends with commit() or abandon().
#ifndef QS_DESTINATION_H
#define QS_DESTINATION_H

#include "fd.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace qs {

// Where the file is created. Today there is one way: exclusively at the
// final name, so that it is visible from its creation.
enum class Placement { final_name };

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

  // Creates the file exclusively with permission bits MODE (umask applied)
  // and holds it open for writing. 0, or -1 with errno (EEXIST when the name
  // exists, a dangling symbolic link included); nothing is reported.
  int create(mode_t mode);
  // fstat of the held file into *SB; also records its identity. 0, or -1
  // with errno.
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
  // descriptor of create().
  bool set_mode_acl(mode_t mode);

  // The data are complete. The descriptor that wrote them is closed, its
  // failure reported ("failed to close %s", false); a duplicate taken first
  // carries the attribute steps. When no duplicate can be had, the writing
  // descriptor itself stays open for them.
  bool end_writing();
  // Closes the held descriptor; "failed to close %s" and false when closing
  // fails. The file stays as it is. Idempotent.
  bool close();
  // Makes the file final at its name, then close(). False after reporting.
  bool commit();
  // Closes the descriptor and removes the file if this object created it
  // and the name still leads to it. True, or false with errno when the
  // removal fails. Reports nothing.
  bool abandon();
  // Ends a run of steps that succeeded (OK) or failed: commit() when OK;
  // otherwise what the way of making allows. A file made at the final name
  // is kept (a failed operand leaves what it made), so that is commit() too.
  bool finish(bool ok);

private:
  // Whether the name now leads to the held file.
  bool name_is_held() const;
  // Reports MSG for the name with the error ERR; false.
  bool fail(const char *msg, int err) const;

  const char *name_;
  Placement way_;
  Fd fd_;
  bool created_ = false;
  bool done_ = false;  // commit(), abandon() or finish() ran
  int lost_errno_ = 0; // the held file is no longer the one at the name
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool identity_known_ = false;
};

} // namespace qs

#endif
