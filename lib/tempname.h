// Hidden temporary names beside a destination: DIR/.NAME.XXXXXX, where NAME
// is the destination's last component (cut to fit the name limit) and XXXXXX
// six random letters and digits. Files made there are renamed over the
// destination once complete, so its name never shows a partial file.
#ifndef QS_TEMPNAME_H
#define QS_TEMPNAME_H

#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>

namespace qs {

// Longest last component of a temporary name (the system's NAME_MAX).
constexpr size_t temp_name_max = 255;

// New text naming a temporary file in DST's own directory: DST's directory
// part, then "." + DST's last component (without trailing slashes, cut to
// leave room within temp_name_max) + "." + six characters of [A-Za-z0-9]
// drawn from a sequence that the kernel's random source seeds. Never null
// (exhaustion ends the run).
char *make_temp_name(const char *dst);

// Draws new random characters into the last six bytes of the temporary name
// NAME (made by make_temp_name).
void renew_temp_name(char *name);

// Creates a new regular file beside DST exclusively (O_EXCL, mode MODE,
// close-on-exec, never descriptor 0, 1 or 2), trying new random characters
// while the name is taken. The descriptor, with *NAME set to the new name
// (the caller frees it); or -1 with errno and *NAME null. With DIRFD, the
// descriptor of DST's directory, the file is made relative to it under the
// last component of the new name (*NAME is still the whole name).
int create_temp_file(const char *dst, int flags, mode_t mode, char **name, int dirfd = AT_FDCWD);

// Makes a second, hidden link to the existing FILE beside DST, under a
// temporary name. 0 with *NAME set to the link's name (the caller frees
// it); or -1 with errno (from link) and *NAME null.
int link_temp_name(const char *file, const char *dst, char **name);

// Makes a symbolic link holding TEXT under a temporary name beside DST,
// exclusively, in the directory DIR_FD (which must be DST's). 0 with *NAME
// set to the link's name (the caller frees it); or -1 with errno (from
// symlinkat) and *NAME null.
int symlink_temp_name(const char *text, int dir_fd, const char *dst, char **name);

// The same for a hard link to FILE (a symbolic link there followed), made
// with linkat.
int hard_link_temp_name(const char *file, int dir_fd, const char *dst, char **name);

// Whether the last component of NAME has the form that make_temp_name
// gives for a file whose last component is BASE.
bool is_temp_name_for(const char *name, const char *base);

} // namespace qs

#endif
