// Setting a file's access and modification times with nanosecond precision.
// A request is a pair of timespec values, the access time first; a null
// request means "now" for both. A tv_nsec of UTIME_NOW sets that time to the
// current time, UTIME_OMIT leaves it unchanged.
#ifndef QS_UTIMENS_H
#define QS_UTIMENS_H

#include <sys/stat.h>
#include <time.h>

namespace qs {

// Sets the times of the file open on FD (when FD >= 0) or else of FILE,
// following symbolic links, to TIMESPEC. The caller's pair is not changed.
// Returns 0, or -1 with errno set: EINVAL for a tv_nsec outside
// 0..999999999 that is no marker (nothing is touched), EBADF when FD < 0
// and FILE is null, else the error of the status or time-setting call.
int fdutimens(int fd, const char *file, const struct timespec timespec[2]);

// fdutimens(-1, FILE, TIMESPEC).
int utimens(const char *file, const struct timespec timespec[2]);

// Checks the pair (non-null) and sets tv_sec to 0 in each element holding a
// marker. Returns -1 (errno EINVAL) for an invalid tv_nsec, 0 when there is
// no marker, 2 when exactly one element is UTIME_OMIT, 1 for other markers.
int validate_timespec(struct timespec timespec[2]);

// Resolves the markers of *TS against the file status STATBUF: UTIME_OMIT
// takes the file's current time, UTIME_NOW the clock; both UTIME_NOW set *TS
// to null. True when both are UTIME_OMIT (nothing to do), else false with
// *TS ready to apply.
bool update_timespec(const struct stat *statbuf, struct timespec **ts);

// Stores the current real time in *TS.
void gettime(struct timespec *ts);

} // namespace qs

#endif
