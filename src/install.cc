#include "install.h"

#include <cstdio>
#include <cstdlib>

namespace qs {

void emit_try_help()
{
  fprintf(stderr, "Try '%s --help' for more information.\n", "qinstall");
}

void usage(int status)
{
  emit_try_help();
  exit(status);
}

int install_main(int, char **)
{
  usage(1);
}

} // namespace qs
