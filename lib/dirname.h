// File-name pieces shared by several modules.
#ifndef QS_DIRNAME_H
#define QS_DIRNAME_H

#include <cstddef>
#include <string>
#include <vector>

namespace qs {

// The part of NAME after its last slash that is followed by a non-slash,
// leading slashes skipped; for a name of slashes only, the empty text at its
// end.
char *last_component(const char *name);

// Length of the component NAME without its trailing slashes (at least 1
// unless NAME is empty).
size_t base_len(const char *name);

// Length of the directory part of FILE without trailing slashes, keeping a
// leading "/".
size_t dir_len(const char *file);

// New copy of the directory part of FILE: "." when there is none, "/" for a
// name directly under the root.
char *dir_name(const char *file);

// New text DIR + "/" + BASE, with DIR's trailing slashes dropped; a DIR made
// only of slashes is kept whole and no slash is added. When BASE_IN_RESULT
// is not null it receives the address of BASE's copy within the result.
char *file_name_concat(const char *dir, const char *base, char **base_in_result);

// Removes the trailing slashes of FILE in place (keeping one for "/");
// true if any were removed.
bool strip_trailing_slashes(char *file);

// The components of NAME in order, without the empty ones that repeated,
// leading and trailing slashes make ("/" and "" have none).
std::vector<std::string> name_components(const std::string &name);

} // namespace qs

#endif
