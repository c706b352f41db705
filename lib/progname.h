// The name that signs every diagnostic.
#ifndef QS_PROGNAME_H
#define QS_PROGNAME_H

namespace qs {

// Set by set_program_name before anything else runs; points into argv.
extern const char *program_name;

// Derives program_name from argv[0]: a libtool wrapper's "/.libs/" and "lt-"
// are dropped, otherwise the word is kept as typed. A null argv0 aborts.
void set_program_name(const char *argv0);

} // namespace qs

#endif
