// Permission modes given as octal numbers or symbolic change lists
// ("u=rwx,go=rx", "a+X", "=755,g+s"): compiling them and applying them.
#ifndef QS_MODECHANGE_H
#define QS_MODECHANGE_H

#include <sys/types.h>

namespace qs {

// Kinds of directive (mode_change::flag).
constexpr char MODE_CHANGE_END = 0;   // ends a compiled list
constexpr char MODE_CHANGE_PLAIN = 1; // set, add or remove the bits in value
constexpr char MODE_CHANGE_COND_EXEC =
    2; // as PLAIN, plus 0111 for executables and directories ("X")
constexpr char MODE_CHANGE_COPY_CLASS =
    3; // copy one class's bits (value: 0700, 0070 or 0007) to all

// One compiled directive; a compiled mode is an array ended by MODE_CHANGE_END.
struct mode_change {
  char op;          // '=', '+' or '-'
  char flag;        // MODE_CHANGE_*
  mode_t affected;  // bits selected by the who letters; 0 when there were none
  mode_t value;     // bits named after the operator (COPY_CLASS: the class to copy)
  mode_t mentioned; // bits the directive names explicitly
};

// Compiles MODE_STRING into a newly allocated list (the caller frees it with
// free()); null when the text is not a valid mode. Never prints.
mode_change *mode_compile(const char *mode_string);

// Applies CHANGES in order to OLDMODE (DIR: the mode is a directory's; bits
// without who letters are masked by UMASK_VALUE) and returns the new
// permission bits. When PMODE_BITS is not null it receives the bits that the
// changes set or cleared explicitly.
mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value, const mode_change *changes,
                   mode_t *pmode_bits);

} // namespace qs

#endif
