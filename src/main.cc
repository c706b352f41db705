/*
 * Hands the command line to install_main, which ends the process itself.
 */
#include "install.h"

int main(int argc, char **argv)
{
  qs::install_main(argc, argv);
}
