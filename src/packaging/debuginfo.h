// --keep-debug: the debug information of a stripped file kept in a separate
// debug file, found by debuggers through the file's build ID or, without
// one, through its debug link and the file's directory.
#ifndef QS_DEBUGINFO_H
#define QS_DEBUGINFO_H

#include "fd.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qs {

// Reads SIZE bytes at OFFSET of some object into BUF; true only when all of
// them were read.
using read_at_fn = bool (*)(void *ctx, void *buf, size_t size, off_t offset);

// Looks for the GNU build-ID note (type 3, owner "GNU") of an ELF object
// (32 or 64 bits, either byte order), read through READ_AT with CTX: in
// the note sections, else in the note segments. True with *HEX set to the
// ID's bytes in lower-case hexadecimal; false (*HEX empty) when the object
// is no ELF file, has no such note, the note is malformed, or the ID is
// shorter than two bytes. Never reads outside the headers' bounds.
bool elf_build_id(read_at_fn read_at, void *ctx, std::string *hex);

// elf_build_id on the open file FD, read with pread.
bool fd_build_id(int fd, std::string *hex);

// The objcopy that goes with STRIP_PROGRAM: the last "strip" in its last
// name component replaced by "objcopy" (x86_64-linux-gnu-strip gives
// x86_64-linux-gnu-objcopy, /opt/bin/strip gives /opt/bin/objcopy);
// "objcopy" when that component holds no "strip".
std::string objcopy_program(const char *strip_program);

// Where a debugger looks for the debug file of DEST that has no build ID,
// below its debug directory: the canonical name of DEST's directory
// (realpath; DEST's directory must exist), without its leading slash; when
// ROOT is not null and that directory lies in ROOT's canonical name, only
// its part below ROOT (empty for ROOT itself). True with *REL set, or false
// with errno when DEST's directory cannot be resolved.
bool debug_link_dir(const char *dest, const char *root, std::string *rel);

// The debug file's name under DIR: DIR/.build-id/NN/REST.debug for the
// build ID BUILD_ID (hexadecimal; NN its first two digits, REST the
// others), or DIR/LINK_DIR/NAME.debug when BUILD_ID is empty, LINK_DIR
// being DEST's directory as debug_link_dir gives it (empty: DIR/NAME.debug)
// and NAME DEST's last component.
std::string debug_file_name(const char *dir, const std::string &build_id,
                            const std::string &link_dir, const char *dest);

// One debug file being made: created by debug_file_create, filled by
// debug_file_extract, finished by debug_file_commit or removed by
// debug_file_discard (the destructor discards what was not committed).
struct DebugFile {
  DebugFile() = default;
  DebugFile(const DebugFile &) = delete;
  DebugFile &operator=(const DebugFile &) = delete;
  ~DebugFile();

  std::string name;      // as debug_file_name gives it
  size_t base = 0;       // offset of its last component in name
  Fd dir;                // the directory that holds it
  Fd file;               // the file itself, until committed
  bool made = false;     // created and not committed: discard removes it
  struct stat status {}; // its status once committed
  dev_t dev = 0;         // its identity, to remove no other file by its name
  ino_t ino = 0;
};

// Creates the (empty, mode 0600) debug file for DEST in DIR with BUILD_ID
// and LINK_DIR (see debug_file_name): the missing leading directories are made with mode
// 0755 and opened without following a symbolic link (existing directories
// named by DIR itself are followed); an old debug file of that name is
// removed first, the new one is created exclusively. False after reporting
// "cannot create directory %s", "cannot remove %s" or "cannot create
// regular file %s".
bool debug_file_create(const char *dir, const std::string &build_id, const std::string &link_dir,
                       const char *dest, DebugFile *df);

// Runs OBJCOPY --only-keep-debug COPY on the debug file (which objcopy
// writes through this process's descriptor of it, never by name). False
// after reporting the failure.
bool debug_file_extract(const char *objcopy, const char *copy, const DebugFile &df);

// Runs OBJCOPY --add-gnu-debuglink=DEBUGFILE COPY, linking the stripped COPY
// to the debug file. False after reporting the failure.
bool debug_file_link(const char *objcopy, const char *copy, const DebugFile &df);

// Gives the debug file mode 0644, takes its final status and closes it;
// false after reporting "cannot change permissions of %s" or "failed to
// close %s" (the file is then removed).
bool debug_file_commit(DebugFile *df);

// Removes the debug file, if it is still the one created here, and closes
// what is open.
void debug_file_discard(DebugFile *df);

// While SHARED is set (in the worker processes of --jobs, which may make the
// one debug file of two copies with one build ID at the same time), the
// directory of each debug file is locked (flock) from the file's creation
// until it is committed or discarded, so that such copies take it in turn.
void debug_files_shared(bool shared);

// The part of --keep-debug before stripping the copy, reached by the name
// COPY (a temporary name when it is staged) and open as COPY_FD (-1: it
// could not be kept open), that is to become DEST: reads its build ID,
// creates the debug file in DIR for DEST (debug_file_create; without a
// build ID below debug_link_dir of DEST and ROOT, the record root or null)
// and extracts the debug information into it with OBJCOPY. False after
// reporting ("failed to access %s" for DEST's directory when it cannot be
// resolved).
bool debug_file_begin(const char *dir, const char *root, const char *objcopy, const char *copy,
                      int copy_fd, const char *dest, DebugFile *df);

// The part after stripping: links COPY to the debug file, then commits the
// debug file. False after reporting (the debug file is then removed).
bool debug_file_end(const char *objcopy, const char *copy, DebugFile *df);

} // namespace qs

#endif
