// The locale and the message catalogue, set up the first time something
// needs them. A run that shows nothing never reads a locale file or a
// catalogue.
#ifndef QS_LOCALE_INIT_H
#define QS_LOCALE_INIT_H

#include <atomic>

namespace qs {

// True once the locale is set up (or, for code that runs in a process whose
// locale is its own business, such as the tests, declared so).
extern std::atomic<bool> locale_ready;

// Sets LC_CTYPE and LC_MESSAGES from the environment and binds the program's
// catalogue, once per process, whichever thread asks first (the others wait
// for it). Everything whose result depends on the locale calls
// locale_ensure first: a message text looked up, quoting, the text of an
// error number, a character-class test of a byte outside ASCII. errno is
// kept.
void locale_setup();
inline void locale_ensure()
{
  if (!locale_ready.load(std::memory_order_acquire))
    locale_setup();
}

// MSGID's translation, the locale set up first (what _() calls). Like
// gettext, it hands its argument's format on to the compiler's checks.
__attribute__((format_arg(1))) const char *translate(const char *msgid);

} // namespace qs

#endif
