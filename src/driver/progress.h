// --progress: one status line on standard error, when that is a terminal:
// files done (of the total when known), bytes written, and the name of the
// current destination, redrawn at most ten times a second and erased before
// any other output and at the end of the run. Without a terminal, or before
// progress_start, every call here returns at once.
#ifndef QS_PROGRESS_H
#define QS_PROGRESS_H

#include <cstdint>

namespace qs {

// Starts the status line if standard error is a terminal (true), else
// false. TOTAL: the number of files of the run, 0 when it is not known.
bool progress_start(uintmax_t total);

// NAME is the destination now being worked on; it must live until the next
// call of progress_file or progress_done.
void progress_file(const char *name);

// N more bytes of data were written.
void progress_bytes(uintmax_t n);

// The current file is done, whether it succeeded or not.
void progress_done();

// Whether the status line was started (progress_start returned true).
bool progress_active();

// What a worker process of --jobs does with the calls above: it never
// draws, and hands them on to these (the bytes gathered, at most ten times
// a second and at the end of each file).
struct Progress_report {
  void (*file)(const char *name);
  void (*bytes)(uintmax_t n);
  void (*done)();
};

// Makes this process (a worker, whose standard error is no longer the
// terminal) a reporter to R: the line this process may have shown is the
// first process's now, and it is left alone.
void progress_report_to(const Progress_report &r);

// Erases the status line, if it is shown (before other output; also the
// output hook of error()).
void progress_clear();

// The status line's text for the counts and NAME, cut to WIDTH columns
// (one byte a column; the name loses its start first).
void progress_format(uintmax_t done, uintmax_t total, uintmax_t bytes, const char *name,
                     unsigned width, char *out, unsigned out_size);

} // namespace qs

#endif
