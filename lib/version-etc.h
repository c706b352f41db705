// The text of --version.
#ifndef QS_VERSION_ETC_H
#define QS_VERSION_ETC_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace qs {

// The notice line's format: the translated "(C)" and the year.
extern const char version_etc_copyright[];

// Writes the version line ("COMMAND (PACKAGE) VERSION", or "PACKAGE VERSION"
// without a command name), the notice line, the licence notice and the
// author line for N_AUTHORS names (0 aborts; more than 10 are cut).
void version_etc_arn(FILE *stream, const char *command_name, const char *package,
                     const char *version, const char *const *authors, size_t n_authors);
// The same with a null-terminated array of names.
void version_etc_ar(FILE *stream, const char *command_name, const char *package,
                    const char *version, const char *const *authors);
// The same with the names as a null-terminated argument list.
void version_etc_va(FILE *stream, const char *command_name, const char *package,
                    const char *version, va_list authors);
void version_etc(FILE *stream, const char *command_name, const char *package, const char *version,
                 /* const char *author1, ..., */...);

} // namespace qs

#endif
