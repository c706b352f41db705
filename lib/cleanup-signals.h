// Removing half-made files when the run is ended by a signal. The names to
// remove are kept in slots that the signal handler can read at any moment
// (no allocation or locking in the handler): SIGINT, SIGTERM, SIGHUP and
// SIGPIPE unlink every registered name and then end the process with the
// same signal, by its default action. Nothing is installed, and no system
// call is made, until cleanup_signals_install is called.
#ifndef QS_CLEANUP_SIGNALS_H
#define QS_CLEANUP_SIGNALS_H

#include <cstddef>

namespace qs {

// Installs the handlers (once; later calls do nothing), and an exit handler
// that removes what is still registered when the run stops early (a fatal
// error). A signal that was ignored when the program started stays ignored.
// True on success, false with errno when sigaction fails.
bool cleanup_signals_install();

// Registers NAME (a complete text that must stay valid until it is
// forgotten) to be removed should a signal end the run. Returns the slot to
// pass to cleanup_forget. Exhaustion ends the run.
size_t cleanup_remember(const char *name);

// Stops removing the name of SLOT on a signal (the file was renamed into
// place or already removed). The name's text may be freed afterwards.
void cleanup_forget(size_t slot);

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
