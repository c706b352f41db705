#include "mkancesdirs.h"

#include "savewd.h"

#include <cerrno>
#include <cstring>

namespace qs {

ptrdiff_t mkancesdirs(char *file, savewd *wd,
                      int (*make_dir)(const char *dir, const char *component, void *arg),
                      void *make_dir_arg)
{
  // SEP is the first "/" after the latest component (null until one ends);
  // a leading "/" starts no component, so it stays part of the first one.
  char *sep = nullptr;
  char *component = file;
  // Once a directory has been made on the way down, everything below it is
  // ours too; ".." leaves that territory.
  bool made_dir = false;

  for (char *p = file; *p != '\0'; p++) {
    if (*p != '/')
      continue;
    if (p != file && p[-1] != '/')
      sep = p;
    if (p[1] == '/' || p[1] == '\0' || sep == nullptr)
      continue;

    // COMPONENT..SEP is an ancestor, and P[1] starts the next component.
    if (!(sep - component == 1 && component[0] == '.')) {
      int make_dir_errno = 0;
      int chdir_options = 0;

      *sep = '\0';
      if (strcmp(component, "..") == 0) {
        made_dir = false;
      } else {
        switch (make_dir(file, component, make_dir_arg)) {
        case -1:
          make_dir_errno = errno;
          break;
        case 0:
          chdir_options |= SAVEWD_CHDIR_READABLE;
          made_dir = true;
          break;
        case 1:
          made_dir = true;
          break;
        }
      }

      if (made_dir)
        chdir_options |= SAVEWD_CHDIR_NOFOLLOW;

      int chdir_result = savewd_chdir(wd, component, chdir_options, nullptr);

      // On failure the name stays cut, so it names the ancestor that failed.
      if (chdir_result != -1)
        *sep = '/';

      if (chdir_result != 0) {
        // An ancestor that could not be made and then is missing: the reason
        // it could not be made (EACCES, say) is the one worth telling.
        if (make_dir_errno != 0 && errno == ENOENT)
          errno = make_dir_errno;
        return chdir_result;
      }
    }
    component = p + 1;
  }

  return component - file;
}

} // namespace qs
