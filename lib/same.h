// Whether two file names denote one directory entry.
#ifndef QS_SAME_H
#define QS_SAME_H

namespace qs {

// True when SOURCE and DEST have the same last component (or long components
// that a file system would cut to one name) in the same parent directory.
// Ends the program with status 1 when a parent directory cannot be examined
// or its name-length limit cannot be queried.
bool same_name(const char *source, const char *dest);

} // namespace qs

#endif
