// Saving and restoring the starting working directory around work that
// changes directory, with a child process doing that work when the starting
// directory cannot be opened.
#ifndef QS_SAVEWD_H
#define QS_SAVEWD_H

#include <sys/types.h>

namespace qs {

// The working-directory record, owned by its caller (usually on the stack).
struct savewd {
  enum savewd_state {
    INITIAL_STATE,       // nothing saved; the working directory is the starting one
    FD_STATE,            // starting directory open as val.fd; not changed yet
    FD_POST_CHDIR_STATE, // starting directory open as val.fd; changed since
    FORKING_STATE,       // "." cannot be opened: directory changes run in a child
    ERROR_STATE,         // saving or restoring failed with val.errnum
    FINAL_STATE          // finished; the working directory is no longer tracked
  } state;
  union {
    int fd;      // FD_STATE, FD_POST_CHDIR_STATE
    int errnum;  // ERROR_STATE
    pid_t child; // FORKING_STATE: -1 no child yet, 0 in the child, else its pid
  } val;
};

// Options of savewd_chdir, combined with |.
enum {
  SAVEWD_CHDIR_NOFOLLOW = 1,      // DIR was just made: never follow a link there (O_NOFOLLOW)
  SAVEWD_CHDIR_READABLE = 2,      // failing to open DIR with EACCES is a failure
  SAVEWD_CHDIR_SKIP_READABLE = 4, // if DIR opens, do not change into it
};

// Puts WD in INITIAL_STATE.
void savewd_init(savewd *wd);

// The error that made WD unable to save or restore (ERROR_STATE), else 0.
int savewd_errno(const savewd *wd);

// Changes the working directory to DIR, saving the starting directory first
// when needed. With OPEN_RESULT non-null, DIR is opened first and
// OPEN_RESULT receives the descriptor (or -1; the caller must close it) and
// the open's errno (0 on success). With SAVEWD_CHDIR_NOFOLLOW, DIR is opened
// with O_NOFOLLOW|O_DIRECTORY (a link or non-directory there fails with
// ENOTDIR), path-only when it cannot be read, and never entered by name.
// Returns 0 on success, -1 with errno on failure (the working directory may
// have changed all the same, and the next restore brings back the starting
// one), -2 in the parent when a child process was created to do the work
// (the caller skips the work; OPEN_RESULT then holds no descriptor).
int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2]);

// Makes the starting directory the working directory again. STATUS is the
// exit status reached so far. Returns 0 on success, -1 with errno when the
// starting directory cannot be restored, and in the parent of a child the
// child's exit status (1, with a message, when waiting for it failed).
// Inside the child it does not return: the child flushes standard output
// and ends with STATUS (1 if that flush failed, with "write error").
int savewd_restore(savewd *wd, int status);

// Releases what WD holds (without restoring) and puts it in FINAL_STATE.
// No child may be outstanding; WD must not be finished already.
void savewd_finish(savewd *wd);

// True in the parent while a child process is doing the work.
bool savewd_delegating(const savewd *wd);

// Calls ACT(FILE[i], &wd, OPTIONS) on each of the N_FILES names in order,
// restoring the starting directory before each relative name that follows
// another name. A relative name after a failed save or restore sees that
// error through savewd_errno. Returns the largest status ACT (or a child)
// gave.
int savewd_process_files(int n_files, char **file, int (*act)(char *, savewd *, void *),
                         void *options);

} // namespace qs

#endif
