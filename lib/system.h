// Common definitions for every module of the program.
#ifndef QS_SYSTEM_H
#define QS_SYSTEM_H

#include "config.h"

#include "locale-init.h"

#include <libintl.h>

// Message texts: _() looks a text up in the catalogue (setting the locale up
// on first use), N_() only marks it for extraction.
#define _(msgid) ::qs::translate(msgid)
#define N_(msgid) msgid

#include <sys/stat.h>

// All twelve permission bits, and the nine read/write/execute bits.
#define CHMOD_MODE_BITS (S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)

#endif
