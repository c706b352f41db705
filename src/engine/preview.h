// --preview: a run that examines everything and changes nothing. What its
// operands would have made is kept here by name, so that a later operand
// meets the files, backups and directories an earlier one would have left:
// the just-created guard, numbered backups, and ancestors that -D would
// make only once.
#ifndef QS_PREVIEW_H
#define QS_PREVIEW_H

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace qs {

// What the run would make at a name.
enum class Would_make { file, dir };

// Notes that the run would make NAME as a KIND, NAME taken relative to the
// directory the run started in.
void preview_note(const char *name, Would_make kind);

// Whether the run would already have made NAME as a KIND.
bool preview_noted(const char *name, Would_make kind);

// --keep-backups in a preview: the numbered backups of FILE beyond the KEEP
// newest that the real run would remove once the operand has succeeded,
// counted as it counts them (those on disk owned by the effective user or
// by OWNER, and those the preview would have made), each told as the real
// run's "removed %s" line: appended to QUEUE when that is not null, else on
// standard output. They are then taken as removed for later operands.
void preview_prune(const char *file, size_t keep, uid_t owner, std::string *queue);

} // namespace qs

#endif
