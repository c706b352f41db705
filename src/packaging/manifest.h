// The record as the manifest of a tree: the run forms --finish-record,
// --verify and --uninstall, which read a record (see mtree-read.h) and work
// on the tree below --record-root. Paths are walked from the root with
// descriptors, one component at a time, never through a symbolic link. The
// record itself, where the tree holds it (under any name), is no part of
// the tree: the forms neither list, compare nor remove it.
#ifndef QS_MANIFEST_H
#define QS_MANIFEST_H

#include "iddb.h"
#include "packaging-settings.h"

#include <cstdint>

namespace qs {

// The status line of --progress, told of each entry (all null without the
// option): START with the number of entries (0 when it is not known), FILE
// with the recorded path of the entry begun, DONE once it is done.
struct Manifest_progress {
  bool (*start)(uintmax_t total) = nullptr;
  void (*file)(const char *name) = nullptr;
  void (*done)() = nullptr;
};

// What a run form on a whole record reads of the run's settings.
struct Manifest_run {
  const char *file;                    // the record
  const Packaging_settings &packaging; // the root; digests, tags and clamp of added entries
  const char *owner_name = nullptr;    // -o as given: the owner of added entries
  const char *group_name = nullptr;    // -g as given: their group
  bool verbose = false;                // -v: a line per entry dropped, added or removed
  Id_source ids;                       // where owner and group names are looked up
  bool preview = false;                // --preview: the -v lines told, nothing changed
  Manifest_progress progress;          // --progress
};

// --finish-record=FILE: rewrites FILE as the one sorted entry per path of
// the tree as it is now (entries of names gone dropped, names no entry
// lists added), renamed over FILE under its lock; in a preview only tells
// what it would drop and add. The exit status.
int finish_record(const Manifest_run &r);

// --verify=FILE: one line on standard output per difference between the
// tree and FILE. The exit status: 1 when there was a difference.
int verify_record(const Manifest_run &r);

// --uninstall=FILE: removes the files and links that still match their
// entries, then the listed directories left empty, deepest first; in a
// preview only tells what it would remove. The exit status.
int uninstall_record(const Manifest_run &r);

} // namespace qs

#endif
