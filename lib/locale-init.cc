#include "locale-init.h"

#include "system.h"

#include <cerrno>
#include <clocale>
#include <libintl.h>

namespace qs {

std::atomic<bool> locale_ready{false};

void locale_setup()
{
  static const bool done = [] {
    if (!locale_ready.load(std::memory_order_acquire)) {
      int saved_errno = errno;
      // Only the categories the program consults come from the environment:
      // the character type (quoting, the catalogue's conversion) and the
      // messages. Loading the others costs a file each and changes nothing.
      setlocale(LC_CTYPE, "");
      setlocale(LC_MESSAGES, "");
      bindtextdomain(PACKAGE, LOCALEDIR);
      textdomain(PACKAGE);
      errno = saved_errno;
      locale_ready.store(true, std::memory_order_release);
    }
    return true;
  }();
  (void)done;
}

const char *translate(const char *msgid)
{
  locale_ensure();
  return gettext(msgid);
}

} // namespace qs
