// Creating a directory together with its missing ancestors.
#ifndef QS_MKDIR_P_H
#define QS_MKDIR_P_H

#include <sys/types.h>

namespace qs {

struct savewd;

// Creates DIR, first its missing ancestors through MAKE_ANCESTOR (see
// mkancesdirs; null: DIR is made in the current directory only), and gives
// it OWNER and GROUP (-1: unchanged) and the bits MODE_BITS of MODE; on an
// existing directory the bits outside MODE_BITS keep their values. ANNOUNCE
// is called as ANNOUNCE(DIR, OPTIONS) once DIR has been made; OPTIONS also
// goes to MAKE_ANCESTOR. With PRESERVE_EXISTING an existing directory is
// accepted as it is; otherwise a symbolic link at DIR's last component is
// followed only when it belongs to the effective user or to root (ELOOP).
// A relative DIR is refused when WD can no longer restore the starting
// directory. DIR is modified during the walk and may be left cut after a
// failed ancestor. Returns true on success (or in the parent when a child
// process does the work); false after printing a diagnostic.
bool make_dir_parents(char *dir, savewd *wd,
                      int (*make_ancestor)(const char *, const char *, void *), void *options,
                      mode_t mode, void (*announce)(const char *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group, bool preserve_existing);

} // namespace qs

#endif
