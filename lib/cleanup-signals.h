// Removing half-made files when the run is ended by a signal. The names to
// remove are kept in slots that the signal handler can read at any moment
// (no allocation or locking in the handler): SIGINT, SIGTERM, SIGHUP and
// SIGPIPE first end a registered child process (the strip program) and wait
// for it, then remove a registered private directory with what it holds,
// unlink every registered name, and end the process with the same signal,
// by its default action. Nothing is installed, and no system call is made,
// until cleanup_signals_install is called.
#ifndef QS_CLEANUP_SIGNALS_H
#define QS_CLEANUP_SIGNALS_H

#include <cstddef>
#include <sys/types.h>

namespace qs {

// Installs the handlers (once; later calls do nothing), and an exit handler
// that removes what is still registered when the run stops early (a fatal
// error). A signal that was ignored when the program started stays ignored.
// True on success, false with errno when sigaction fails.
bool cleanup_signals_install();

// Whether a signal that ends the run first erases the line the cursor is on
// in standard error ("\r" and the escape that erases to the end of the
// line), so that a status line drawn there is not left on the terminal.
void cleanup_erase_line(bool on);

// Registers NAME (a complete text that must stay valid until it is
// forgotten) to be removed should a signal end the run. Returns the slot to
// pass to cleanup_forget. Exhaustion ends the run.
size_t cleanup_remember(const char *name);

// Stops removing the name of SLOT on a signal (the file was renamed into
// place or already removed). The name's text may be freed afterwards.
void cleanup_forget(size_t slot);

// fork(), with the child registered for the handler (once the handlers are
// installed): a signal kills it (SIGKILL) and waits for it before anything
// is removed, so that it cannot write a removed name again. The caught
// signals are held back from just before the fork until the child is
// registered; the child starts with the mask of the caller.
pid_t cleanup_fork();

// Waits for the child PID of cleanup_fork to end (EINTR retried), stops
// killing it on a signal, and collects its wait status into *STATUS. 0, or
// -1 with errno from the wait.
int cleanup_wait(pid_t pid, int *status);

// fork() for a worker process of the run, which stages and removes files
// of its own: in the parent the worker is registered for the handler, which
// passes the signal it caught on to every registered worker and waits for
// them before it removes anything of its own; in the worker the slots, the
// child, the private directory and the workers registered are emptied and
// the handlers (installed before, by cleanup_signals_install) remove the
// worker's own files from then on. The caught signals are held back from
// just before the fork until both sides are ready. At most
// cleanup_max_workers at a time; -1 with errno EAGAIN beyond them.
constexpr size_t cleanup_max_workers = 256;
pid_t cleanup_fork_worker();

// Waits for the worker PID of cleanup_fork_worker to end (EINTR retried),
// stops passing signals on to it, and collects its wait status into
// *STATUS. 0, or -1 with errno from the wait.
int cleanup_wait_worker(pid_t pid, int *status);

// Registers the directory NAME of the directory PARENT_FD, open as DIR_FD
// (a private directory of this run; all three must stay valid until
// cleanup_forget_dir): a signal removes every file in it, then the
// directory. One such directory at a time.
void cleanup_remember_dir(int parent_fd, const char *name, int dir_fd);
void cleanup_forget_dir();

// Holds the four signals back until cleanup_release, so that a group of
// renames is not cut in the middle; a signal arriving meanwhile is delivered
// by cleanup_release. Calls nest; only the outermost pair changes the mask.
void cleanup_hold();
void cleanup_release();

// Removes every registered name now, as the handler would (for tests and
// for a run that is about to end abnormally).
void cleanup_run();

} // namespace qs

#endif
