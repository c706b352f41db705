// Common definitions for every module of the program.
#ifndef QS_SYSTEM_H
#define QS_SYSTEM_H

#include "config.h"

#include <libintl.h>

// Message texts: _() looks a text up in the catalogue, N_() only marks it
// for extraction.
#define _(msgid) gettext(msgid)
#define N_(msgid) msgid

#endif
