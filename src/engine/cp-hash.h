// The process-wide table of copied source inodes and the names under which
// they were copied.
#ifndef QS_CP_HASH_H
#define QS_CP_HASH_H

#include <sys/types.h>

namespace qs {

struct Src_to_dest {
  ino_t st_ino; // the source's inode number
  dev_t st_dev; // the source's device
  char *name;   // owned copy of the destination name
};

// Creates the table; running out of memory ends the program. Call once,
// before any of the functions below.
void hash_init();

// Removes and frees the entry for the source INO/DEV, if there is one.
void forget_created(ino_t ino, dev_t dev);

// Records that the source INO/DEV was copied to NODE. Null when it is new;
// otherwise the name recorded earlier (the table keeps it) and nothing is
// added. Running out of memory ends the program.
char *remember_copied(const char *node, ino_t ino, dev_t dev);

// The name recorded for the source INO/DEV, or null.
char *src_to_dest_lookup(ino_t ino, dev_t dev);

// Frees the table, if there is one, with all its entries.
void forget_all();

} // namespace qs

#endif
