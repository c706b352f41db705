// --keep-debug: build IDs, debug file names and the objcopy runs.
#include "debuginfo.h"

#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "mtree.h"
#include "quotearg.h"
#include "run-program.h"
#include "system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace qs {

// ---- Build IDs ----

namespace {

constexpr uint32_t SHT_NOTE_TYPE = 7;
constexpr uint32_t PT_NOTE_TYPE = 4;
constexpr uint32_t NT_GNU_BUILD_ID_TYPE = 3;
// Header tables and note areas larger than this are not looked at: a real
// object's notes take a few hundred bytes.
constexpr uint64_t MAX_TABLE_SIZE = 4 << 20;

// The byte order and word size of one ELF object, and bounded reads of it.
struct Elf {
  read_at_fn read_at;
  void *ctx;
  bool is64;
  bool big_endian;

  uint64_t get(const unsigned char *p, int size) const
  {
    uint64_t v = 0;
    for (int i = 0; i < size; i++)
      v |= static_cast<uint64_t>(p[big_endian ? size - 1 - i : i]) << (8 * i);
    return v;
  }
  // A word of the object's class: 4 bytes in ELF32, 8 in ELF64.
  uint64_t word(const unsigned char *p) const
  {
    return get(p, is64 ? 8 : 4);
  }

  // SIZE bytes at OFFSET into OUT; false when they cannot all be read or
  // are too many.
  bool read(uint64_t offset, uint64_t size, std::string *out) const
  {
    if (size > MAX_TABLE_SIZE || offset > static_cast<uint64_t>(INT64_MAX) - size)
      return false;
    out->resize(size);
    return size == 0 || read_at(ctx, out->data(), size, static_cast<off_t>(offset));
  }
};

const unsigned char *bytes(const std::string &s, size_t at = 0)
{
  return reinterpret_cast<const unsigned char *>(s.data()) + at;
}

// Searches the notes in DATA for the build ID. Each note's description
// and the next note start at a multiple of ALIGN (4 or 8) from the start.
bool find_build_id_note(const Elf &elf, const std::string &data, uint64_t align, std::string *hex)
{
  size_t pos = 0;
  while (data.size() - pos >= 12) {
    uint64_t namesz = elf.get(bytes(data, pos), 4);
    uint64_t descsz = elf.get(bytes(data, pos + 4), 4);
    uint64_t type = elf.get(bytes(data, pos + 8), 4);
    uint64_t name_at = pos + 12;
    uint64_t desc_at = (name_at + namesz + align - 1) & ~(align - 1);
    if (desc_at > data.size() || descsz > data.size() - desc_at)
      return false;
    if (type == NT_GNU_BUILD_ID_TYPE && namesz == 4 &&
        memcmp(data.data() + name_at, "GNU", 4) == 0) {
      if (descsz < 2)
        return false;
      static const char digits[] = "0123456789abcdef";
      hex->clear();
      for (uint64_t i = 0; i < descsz; i++) {
        unsigned char b = bytes(data)[desc_at + i];
        hex->push_back(digits[b >> 4]);
        hex->push_back(digits[b & 15]);
      }
      return true;
    }
    uint64_t next = (desc_at + descsz + align - 1) & ~(align - 1);
    if (next > data.size())
      return false;
    pos = next;
  }
  return false;
}

// The notes of the table of COUNT entries of ENTSIZE bytes at OFFSET whose
// type field (at TYPE_AT) is NOTE_TYPE, with their offset, size and
// alignment at OFF_AT, SIZE_AT and ALIGN_AT.
bool search_table(const Elf &elf, uint64_t offset, uint64_t count, uint64_t entsize,
                  uint64_t min_entsize, uint32_t note_type, size_t type_at, size_t off_at,
                  size_t size_at, size_t align_at, std::string *hex)
{
  if (offset == 0 || count == 0 || entsize < min_entsize || count > MAX_TABLE_SIZE / entsize)
    return false;
  std::string table;
  if (!elf.read(offset, count * entsize, &table))
    return false;
  for (uint64_t i = 0; i < count; i++) {
    const unsigned char *e = bytes(table, i * entsize);
    if (elf.get(e + type_at, 4) != note_type)
      continue;
    uint64_t align = elf.word(e + align_at) == 8 ? 8 : 4;
    std::string notes;
    if (elf.read(elf.word(e + off_at), elf.word(e + size_at), &notes) &&
        find_build_id_note(elf, notes, align, hex))
      return true;
  }
  return false;
}

bool pread_all(void *ctx, void *buf, size_t size, off_t offset)
{
  int fd = *static_cast<int *>(ctx);
  char *p = static_cast<char *>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

} // namespace

bool elf_build_id(read_at_fn read_at, void *ctx, std::string *hex)
{
  hex->clear();
  unsigned char h[64];
  if (!read_at(ctx, h, 52, 0) || memcmp(h, "\177ELF", 4) != 0)
    return false;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2))
    return false;
  Elf elf{read_at, ctx, h[4] == 2, h[5] == 2};
  if (elf.is64 && !read_at(ctx, h, 64, 0))
    return false;

  // The fields after e_entry: e_phoff, e_shoff, then six half-words from
  // e_ehsize on.
  size_t w = elf.is64 ? 8 : 4;
  uint64_t phoff = elf.word(h + 24 + w);
  uint64_t shoff = elf.word(h + 24 + 2 * w);
  const unsigned char *halves = h + 24 + 3 * w + 4;
  uint64_t phentsize = elf.get(halves + 2, 2);
  uint64_t phnum = elf.get(halves + 4, 2);
  uint64_t shentsize = elf.get(halves + 6, 2);
  uint64_t shnum = elf.get(halves + 8, 2);

  // Section headers: sh_type at 4; sh_offset, sh_size after sh_flags and
  // sh_addr; sh_addralign after sh_link and sh_info.
  size_t sh_size = elf.is64 ? 64 : 40;
  if (shnum == 0 && shoff != 0) {
    // More sections than fit the header: the count is section 0's sh_size.
    std::string s0;
    if (shentsize >= sh_size && elf.read(shoff, sh_size, &s0))
      shnum = elf.word(bytes(s0, 8 + 3 * w));
  }
  if (search_table(elf, shoff, shnum, shentsize, sh_size, SHT_NOTE_TYPE, 4, 8 + 2 * w, 8 + 3 * w,
                   16 + 4 * w, hex))
    return true;

  // Program headers: p_offset and p_filesz (ELF64: after p_flags), p_align.
  if (elf.is64)
    return search_table(elf, phoff, phnum, phentsize, 56, PT_NOTE_TYPE, 0, 8, 32, 48, hex);
  return search_table(elf, phoff, phnum, phentsize, 32, PT_NOTE_TYPE, 0, 4, 16, 28, hex);
}

bool fd_build_id(int fd, std::string *hex)
{
  return elf_build_id(pread_all, &fd, hex);
}

// ---- Names ----

std::string objcopy_program(const char *strip_program)
{
  std::string name = strip_program;
  size_t base = name.size() - strlen(last_component(strip_program));
  size_t at = name.rfind("strip");
  if (at == std::string::npos || at < base)
    return "objcopy";
  return name.replace(at, 5, "objcopy");
}

bool debug_link_dir(const char *dest, const char *root, std::string *rel)
{
  // A debugger looks under its debug directory for the directory of the
  // file it loads as realpath gives it, so links on the way are resolved
  // here as well.
  char *parent = dir_name(dest);
  char *canon = realpath(parent, nullptr);
  int err = errno;
  free(parent);
  if (canon == nullptr) {
    errno = err;
    return false;
  }
  std::string abs = canon;
  free(canon);
  // The record root is where the files will lie at "/": the part below it
  // is the directory they will have there.
  char *canon_root = root != nullptr ? realpath(root, nullptr) : nullptr;
  std::string below;
  if (canon_root != nullptr && file_name_under_root(canon_root, abs, &below))
    abs = below.substr(1);
  free(canon_root);
  size_t start = abs.find_first_not_of('/');
  rel->assign(start == std::string::npos ? "" : abs.substr(start));
  return true;
}

std::string debug_file_name(const char *dir, const std::string &build_id,
                            const std::string &link_dir, const char *dest)
{
  std::string rel;
  if (build_id.empty()) {
    const char *b = last_component(dest);
    if (!link_dir.empty())
      rel = link_dir + "/";
    rel.append(b, base_len(b));
  } else {
    rel = ".build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2);
  }
  rel += ".debug";
  char *joined = file_name_concat(dir, rel.c_str(), nullptr);
  std::string out = joined;
  free(joined);
  return out;
}

// ---- Running objcopy ----

bool debug_file_extract(const char *objcopy, const char *copy, const DebugFile &df)
{
  // objcopy writes its output through this process's descriptor of the
  // file, so a name swapped in meanwhile is never written.
  std::string out = "/proc/self/fd/" + std::to_string(df.file.get());
  std::string in = file_argument(copy);
  const char *argv[] = {objcopy, "--only-keep-debug", in.c_str(), out.c_str(), nullptr};
  return run_program(objcopy, argv, df.file.get(), _("waiting for %s"),
                     _("%s process terminated abnormally"));
}

bool debug_file_link(const char *objcopy, const char *copy, const DebugFile &df)
{
  // The link records the debug file's last component, so objcopy reads the
  // file by its name.
  std::string link = "--add-gnu-debuglink=" + df.name;
  std::string in = file_argument(copy);
  const char *argv[] = {objcopy, link.c_str(), in.c_str(), nullptr};
  return run_program(objcopy, argv, -1, _("waiting for %s"), _("%s process terminated abnormally"));
}

// ---- The debug file ----

namespace {

// Opens (making it if missing) each directory of NAME before offset END;
// components at or after FIXED_END (those this program names, not the
// user) are never followed through a symbolic link, nor is one made here.
// The directory, or nothing after reporting.
Fd open_leading_dirs(const std::string &name, size_t end, size_t fixed_end)
{
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  Fd fd;
  size_t pos = 0;
  if (name[0] == '/') {
    fd = Fd(open_safer("/", dir_flags));
    if (!fd) {
      error(0, errno, _("cannot create directory %s"), quote("/"));
      return fd;
    }
    pos = 1;
  }
  while (pos < end) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos || slash > end)
      slash = end;
    if (slash == pos) {
      pos++;
      continue;
    }
    std::string comp = name.substr(pos, slash - pos);
    int at = fd ? fd.get() : AT_FDCWD;
    bool made = mkdirat(at, comp.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) == 0;
    int err = made ? 0 : errno;
    Fd next;
    if (made || err == EEXIST) {
      int nofollow = (made || pos >= fixed_end) ? O_NOFOLLOW : 0;
      next = Fd(fd_safer(openat(at, comp.c_str(), dir_flags | nofollow)));
      err = errno;
    }
    if (!next) {
      error(0, err, _("cannot create directory %s"), quote(name.substr(0, slash).c_str()));
      return next;
    }
    fd = std::move(next);
    pos = slash + 1;
  }
  if (!fd) {
    fd = Fd(open_safer(".", dir_flags));
    if (!fd)
      error(0, errno, _("cannot create directory %s"), quote("."));
  }
  return fd;
}

} // namespace

namespace {

bool shared_debug_files;

} // namespace

void debug_files_shared(bool shared)
{
  shared_debug_files = shared;
}

bool debug_file_create(const char *dir, const std::string &build_id, const std::string &link_dir,
                       const char *dest, DebugFile *df)
{
  debug_file_discard(df);
  if (*dir == '\0') {
    // As for mkdir: an empty name is no directory, not the current one.
    error(0, ENOENT, _("cannot create directory %s"), quote(dir));
    return false;
  }
  df->name = debug_file_name(dir, build_id, link_dir, dest);
  df->base = df->name.size() - strlen(last_component(df->name.c_str()));
  df->dir = open_leading_dirs(df->name, df->base, strlen(dir));
  if (!df->dir)
    return false;
  // Held until discard closes the directory.
  while (shared_debug_files && flock(df->dir.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  const char *base = df->name.c_str() + df->base;
  if (unlinkat(df->dir.get(), base, 0) != 0 && errno != ENOENT) {
    error(0, errno, _("cannot remove %s"), quote(df->name.c_str()));
    return false;
  }
  df->file =
      Fd(fd_safer(openat(df->dir.get(), base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         S_IRUSR | S_IWUSR)));
  struct stat st;
  if (!df->file || fstat(df->file.get(), &st) != 0) {
    error(0, errno, _("cannot create regular file %s"), quote(df->name.c_str()));
    return false;
  }
  df->made = true;
  df->dev = st.st_dev;
  df->ino = st.st_ino;
  return true;
}

bool debug_file_commit(DebugFile *df)
{
  bool ok = true;
  if (fchmod(df->file.get(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0 ||
      fstat(df->file.get(), &df->status) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote(df->name.c_str()));
    ok = false;
  }
  if (df->file.close() != 0 && ok) {
    error(0, errno, _("failed to close %s"), quote(df->name.c_str()));
    ok = false;
  }
  df->made = !ok;
  debug_file_discard(df);
  return ok;
}

void debug_file_discard(DebugFile *df)
{
  int saved = errno;
  if (df->made && df->dir) {
    // Only the file made here is removed, not whatever took its name since.
    struct stat st;
    const char *base = df->name.c_str() + df->base;
    if (fstatat(df->dir.get(), base, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == df->dev &&
        st.st_ino == df->ino)
      unlinkat(df->dir.get(), base, 0);
  }
  df->file.reset();
  df->dir.reset();
  df->made = false;
  errno = saved;
}

bool debug_file_begin(const char *dir, const char *root, const char *objcopy, const char *copy,
                      int copy_fd, const char *dest, DebugFile *df)
{
  // The copy was made write-only: its descriptor's name under /proc opens
  // that very file again for reading.
  Fd readable;
  int err = EBADF;
  if (copy_fd >= 0) {
    std::string self = "/proc/self/fd/" + std::to_string(copy_fd);
    readable = Fd(open_safer(self.c_str(), O_RDONLY | O_CLOEXEC));
    err = errno;
  }
  if (!readable) {
    error(0, err, _("cannot open %s for reading"), quote(dest));
    return false;
  }
  std::string build_id;
  fd_build_id(readable.get(), &build_id);
  readable.close();
  std::string link_dir;
  if (build_id.empty() && !debug_link_dir(dest, root, &link_dir)) {
    int link_errno = errno;
    char *parent = dir_name(dest);
    error(0, link_errno, _("failed to access %s"), quote(parent));
    free(parent);
    return false;
  }
  return debug_file_create(dir, build_id, link_dir, dest, df) &&
         debug_file_extract(objcopy, copy, *df);
}

bool debug_file_end(const char *objcopy, const char *copy, DebugFile *df)
{
  if (!debug_file_link(objcopy, copy, *df)) {
    debug_file_discard(df);
    return false;
  }
  return debug_file_commit(df);
}

DebugFile::~DebugFile()
{
  debug_file_discard(this);
}

} // namespace qs
