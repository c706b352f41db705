// Creating the missing ancestors of a file name.
#ifndef QS_MKANCESDIRS_H
#define QS_MKANCESDIRS_H

#include <cstddef>

namespace qs {

struct savewd;

// Creates the ancestors of FILE (every directory named before its last
// component) by calling MAKE_DIR(FILE cut after the ancestor, the ancestor's
// name relative to the working directory, MAKE_DIR_ARG) on each one except
// "." and "..", and changes into each through savewd_chdir on WD. MAKE_DIR
// returns 0 when it made the directory, 1 to treat it as made, -1 with errno
// when it did not make it (existing ones included). FILE is modified during
// the walk. Returns the offset of FILE's last component, with the working
// directory being the one that is to hold it; -1 with errno on failure, FILE
// then cut after the ancestor that failed; -2 in the parent when a child
// process does the work.
ptrdiff_t mkancesdirs(char *file, savewd *wd,
                      int (*make_dir)(const char *dir, const char *component, void *arg),
                      void *make_dir_arg);

} // namespace qs

#endif
