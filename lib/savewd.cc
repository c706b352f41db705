#include "savewd.h"

#include "error.h"
#include "fcntl-safer.h"
#include "fd.h"
#include "system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs {

namespace {

// chdir into the directory DIR without following a link at its name.
// *CHANGED tells whether the working directory changed, which it may have
// done even when the result is -1 (the close failed).
int chdir_nofollow(const char *dir, bool *changed)
{
  Fd d(open_safer(dir, O_PATH | O_NOFOLLOW | O_DIRECTORY));
  if (!d)
    return -1;
  if (fchdir(d.get()) != 0)
    return -1;
  *changed = true;
  return d.close();
}

// Ends the child process of FORKING_STATE with STATUS. _exit runs no exit
// handler, so the child's buffered output (its -v lines) is flushed here, and
// a failure is reported as the exit-time closing of standard output would.
[[noreturn]] void child_exit(int status)
{
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int e = failed ? errno : 0;
  if (failed || ferror(stdout)) {
    error(0, e, "%s", _("write error"));
    status = 1;
  }
  _exit(status);
}

// Saves the starting directory unless that has been done. Returns true only
// in the parent right after a child was created to do the work.
bool savewd_save(savewd *wd)
{
  switch (wd->state) {
  case savewd::INITIAL_STATE: {
    int fd = open_safer(".", O_RDONLY);
    if (0 <= fd) {
      wd->state = savewd::FD_STATE;
      wd->val.fd = fd;
      return false;
    }
    if (errno != EACCES && errno != ESTALE) {
      wd->state = savewd::ERROR_STATE;
      wd->val.errnum = errno;
      return false;
    }
    wd->state = savewd::FORKING_STATE;
    wd->val.child = -1;
  }
    [[fallthrough]];
  case savewd::FORKING_STATE:
    if (wd->val.child < 0) {
      // Whatever is buffered now belongs to the parent: write it before the
      // child gets a copy of the buffer.
      fflush(stdout);
      pid_t child = fork();
      if (child == 0) {
        // Start the child with an empty, error-free stream even if the flush
        // above failed; the parent still owns and reports that failure.
        __fpurge(stdout);
        clearerr(stdout);
        wd->val.child = 0;
        return false;
      }
      if (0 < child) {
        wd->val.child = child;
        return true;
      }
      wd->state = savewd::ERROR_STATE;
      wd->val.errnum = errno;
    }
    return false;
  default:
    return false;
  }
}

} // namespace

void savewd_init(savewd *wd)
{
  wd->state = savewd::INITIAL_STATE;
}

int savewd_errno(const savewd *wd)
{
  return wd->state == savewd::ERROR_STATE ? wd->val.errnum : 0;
}

int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2])
{
  Fd fd;
  int result = 0;

  bool nofollow = options & SAVEWD_CHDIR_NOFOLLOW;
  if (open_result != nullptr) {
    fd.reset(open_safer(dir, O_RDONLY | O_NOCTTY | O_NONBLOCK |
                                 (nofollow ? O_NOFOLLOW | O_DIRECTORY : 0)));
    if (!fd && errno == EACCES && nofollow && !(options & SAVEWD_CHDIR_READABLE)) {
      // A directory just made that we may not read: a path-only descriptor
      // still reaches exactly it, where a change into it by name would not.
      fd.reset(open_safer(dir, O_PATH | O_NOFOLLOW | O_DIRECTORY));
    }
    int e = fd ? 0 : errno;
    open_result[0] = -1;
    open_result[1] = e;
    if (!fd && (e != EACCES || (options & SAVEWD_CHDIR_READABLE)))
      result = -1;
  }

  if (result == 0 && !(fd && (options & SAVEWD_CHDIR_SKIP_READABLE))) {
    if (savewd_save(wd)) {
      // The child does the work; the descriptor is not the parent's to keep.
      open_result = nullptr;
      result = -2;
    } else {
      bool changed = false;
      if (fd)
        result = fchdir(fd.get());
      else if (nofollow)
        result = chdir_nofollow(dir, &changed);
      else
        result = chdir(dir);
      // A change that failed afterwards still needs a restore.
      if (result == 0 || changed) {
        switch (wd->state) {
        case savewd::FD_STATE:
          wd->state = savewd::FD_POST_CHDIR_STATE;
          break;
        case savewd::FORKING_STATE:
          if (wd->val.child != 0)
            abort();
          break;
        default:
          break;
        }
      }
    }
  }

  // The caller takes the descriptor; otherwise it is closed, errno kept.
  if (open_result != nullptr)
    open_result[0] = fd.release();
  return result;
}

int savewd_restore(savewd *wd, int status)
{
  switch (wd->state) {
  case savewd::INITIAL_STATE:
  case savewd::FD_STATE:
    return 0;

  case savewd::FD_POST_CHDIR_STATE:
    if (fchdir(wd->val.fd) == 0) {
      wd->state = savewd::FD_STATE;
      return 0;
    } else {
      int e = errno;
      close(wd->val.fd);
      wd->state = savewd::ERROR_STATE;
      wd->val.errnum = e;
    }
    [[fallthrough]];
  case savewd::ERROR_STATE:
    errno = wd->val.errnum;
    return -1;

  case savewd::FORKING_STATE:
    if (wd->val.child == 0)
      child_exit(status);
    if (0 < wd->val.child) {
      int child_status;
      pid_t r;
      while ((r = waitpid(wd->val.child, &child_status, 0)) < 0 && errno == EINTR)
        continue;
      // The next change of directory forks a new child, whatever happened.
      wd->val.child = -1;
      if (r < 0) {
        // For example ECHILD when SIGCHLD is ignored: the child's outcome is
        // unknown, so the work counts as failed.
        error(0, errno, "%s", _("failed to wait for child process"));
        return 1;
      }
      if (!WIFEXITED(child_status)) {
        raise(WTERMSIG(child_status));
        // Still here (the signal is ignored or caught): the work failed.
        return 1;
      }
      return WEXITSTATUS(child_status);
    }
    return 0;

  default:
    abort();
  }
}

void savewd_finish(savewd *wd)
{
  switch (wd->state) {
  case savewd::INITIAL_STATE:
  case savewd::ERROR_STATE:
    break;
  case savewd::FD_STATE:
  case savewd::FD_POST_CHDIR_STATE:
    close(wd->val.fd);
    break;
  case savewd::FORKING_STATE:
    if (0 <= wd->val.child)
      abort();
    break;
  default:
    abort();
  }
  wd->state = savewd::FINAL_STATE;
}

bool savewd_delegating(const savewd *wd)
{
  return wd->state == savewd::FORKING_STATE && 0 < wd->val.child;
}

int savewd_process_files(int n_files, char **file, int (*act)(char *, savewd *, void *),
                         void *options)
{
  int status = 0;
  savewd wd;
  savewd_init(&wd);

  // The names from the last relative one on need no restore afterwards.
  int last_relative = -1;
  for (int i = n_files - 1; 0 <= i; i--)
    if (file[i][0] != '/') {
      last_relative = i;
      break;
    }

  int i = 0;
  for (; i < last_relative; i++) {
    if (!savewd_delegating(&wd)) {
      int s = act(file[i], &wd, options);
      if (status < s)
        status = s;
    }
    if (file[i + 1][0] != '/') {
      int s = savewd_restore(&wd, status);
      if (status < s)
        status = s;
    }
  }

  // A record that could not save or restore holds nothing to release; it is
  // kept as it is so that the remaining relative names still see the error
  // and are refused instead of being made wherever the working directory was
  // left.
  if (wd.state != savewd::ERROR_STATE)
    savewd_finish(&wd);

  for (; i < n_files; i++) {
    int s = act(file[i], &wd, options);
    if (status < s)
      status = s;
  }
  return status;
}

} // namespace qs
