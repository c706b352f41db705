/*
 * Checks how a build ID is found in ELF data, how debug files are named, and how they are created,
 * kept or removed on disk. The ELF part builds images in memory: note() encodes one note, elf()
 * places the notes at 0x100 with a section table at 0x200 or a program header at 0x300, and
 * id_of() passes the bytes to elf_build_id through the read_image callback. Damaged inputs start
 * from a valid image and change one field. The disk part works in a scratch directory with the
 * umask cleared, so that modes can be compared exactly.
 */
#include "debuginfo.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {
namespace {

// ---- ELF images made here ----

struct Image {
  // Class and byte order travel with the bytes, so the same writing code serves all four kinds of
  // file.
  bool is64 = true;
  bool big_endian = false;
  std::string data = std::string(0x400, '\0');

  // Writes the low SIZE bytes of V: 0x0102 in two bytes becomes 02 01, or 01 02 when big-endian.
  // The range is not checked, so it must lie within data.
  void put(size_t at, uint64_t v, int size)
  {
    for (int i = 0; i < size; i++)
      data[at + (big_endian ? size - 1 - i : i)] = static_cast<char>(v >> (8 * i));
  }
  // For fields whose width follows the class: 8 bytes in 64-bit files, 4 in 32-bit ones.
  void word(size_t at, uint64_t v)
  {
    put(at, v, is64 ? 8 : 4);
  }
};

// One note: owner NAME (with its null byte), TYPE, DESC; the description
// and the end padded to a multiple of ALIGN.
std::string note(const Image &im, const std::string &name, uint32_t type, const std::string &desc,
                 size_t align = 4)
{
  // Copied for its class and byte order only; the data is replaced by the 12-byte note header.
  Image n = im;
  n.data.assign(12, '\0');
  // The sizes in the header leave out the padding: "GNU" counts as 4 with its null byte, and a
  // 5-byte description as 5.
  n.put(0, name.size() + 1, 4);
  n.put(4, desc.size(), 4);
  n.put(8, type, 4);
  auto pad = [&](std::string s) {
    // Rounds up to a multiple of ALIGN: 21 bytes become 24.
    s.resize((s.size() + align - 1) / align * align, '\0');
    return s;
  };
  // The padding is computed from the start of the note, header included. "Go" ends at 15 and its
  // description starts at 16; a description of 5 bytes then ends at 21 and the note at 24.
  return pad(pad(n.data + name + std::string(1, '\0')) + desc);
}

// id_hex is the text form of these bytes, so the two must be changed together.
const std::string id_bytes("\x12\x34\xab\xcd\xef", 5);
const char id_hex[] = "1234abcdef";

// An ELF object whose notes NOTES (at 0x100) are described by a note
// section, a note segment, or both, with alignment ALIGN.
Image elf(bool is64, bool big_endian, const std::string &notes, bool section, bool segment,
          uint64_t align = 4)
{
  Image im;
  im.is64 = is64;
  im.big_endian = big_endian;
  memcpy(im.data.data(), "\177ELF", 4);
  im.data[4] = is64 ? 2 : 1;
  im.data[5] = big_endian ? 2 : 1;
  im.data[6] = 1;
  // Most offsets follow from this width. For example, e_shoff is at 24 + 2 * w, which is 40 in a
  // 64-bit header and 32 in a 32-bit one.
  size_t w = is64 ? 8 : 4;
  size_t halves = 24 + 3 * w + 4; // e_ehsize
  // Overwrites in place, so the image keeps its length. The notes must fit in the 0x100 bytes
  // before the section table.
  im.data.replace(0x100, notes.size(), notes);
  if (section) {
    size_t shsize = is64 ? 64 : 40;
    im.word(24 + 2 * w, 0x200); // e_shoff
    im.put(halves + 6, shsize, 2);
    im.put(halves + 8, 2, 2); // null section + the notes
    // Entry 0 stays zero as the null section; the notes are described by entry 1, at 0x240 in a
    // 64-bit image.
    size_t sh = 0x200 + shsize;
    im.put(sh + 4, 7, 4); // SHT_NOTE
    im.word(sh + 8 + 2 * w, 0x100);
    im.word(sh + 8 + 3 * w, notes.size());
    im.word(sh + 16 + 4 * w, align);
  }
  if (segment) {
    im.word(24 + w, 0x300); // e_phoff
    im.put(halves + 2, is64 ? 56 : 32, 2);
    im.put(halves + 4, 1, 2);
    im.put(0x300, 4, 4); // PT_NOTE
    // The two classes order the fields of a program header differently, so one formula in w cannot
    // serve both.
    if (is64) {
      im.word(0x300 + 8, 0x100);
      im.word(0x300 + 32, notes.size());
      im.word(0x300 + 48, align);
    } else {
      im.word(0x300 + 4, 0x100);
      im.word(0x300 + 16, notes.size());
      im.word(0x300 + 28, align);
    }
  }
  return im;
}

bool read_image(void *ctx, void *buf, size_t size, off_t offset)
{
  const std::string &d = *static_cast<const std::string *>(ctx);
  // The order of the tests matters: once the offset is known to be neither negative nor past the
  // end, the subtraction cannot wrap around. A range that is only partly present is refused as a
  // whole.
  if (offset < 0 || static_cast<size_t>(offset) > d.size() || size > d.size() - offset)
    return false;
  memcpy(buf, d.data() + offset, size);
  return true;
}

// The string starts with a marker, so a failed search that leaves it alone is caught: found is
// false while hex is not empty. The const_cast only fits the callback's void pointer; read_image
// does not write to the data.
std::string id_of(const std::string &data)
{
  std::string hex = "untouched";
  bool found = elf_build_id(read_image, const_cast<std::string *>(&data), &hex);
  EXPECT_EQ(found, !hex.empty());
  return hex;
}

TEST(BuildId, EveryClassAndByteOrder)
{
  for (bool is64 : {false, true})
    for (bool be : {false, true}) {
      Image proto;
      proto.is64 = is64;
      proto.big_endian = be;
      // A note of the same owner but another type comes first, so the search has to go past it.
      std::string notes = note(proto, "GNU", 1, "ABI!") + note(proto, "GNU", 3, id_bytes);
      std::string label = std::string(is64 ? "64" : "32") + (be ? " big" : " little");
      EXPECT_EQ(id_of(elf(is64, be, notes, true, false).data), id_hex) << label << ", sections";
      EXPECT_EQ(id_of(elf(is64, be, notes, false, true).data), id_hex) << label << ", segments";
      EXPECT_EQ(id_of(elf(is64, be, notes, true, true).data), id_hex) << label << ", both";
    }
}

// An empty hex means that no ID may be reported. The pair with 8-byte alignment shows why the
// stated alignment counts: the first note ends at 20 and is padded to 24, so a reader that steps
// by 4 takes the padding for the next header and loses its way.
TEST(BuildId, NotesThatDoNotCount)
{
  Image p;
  struct Case {
    const char *what;
    std::string data;
    std::string hex;
  } cases[] = {
      {"not ELF", std::string(0x400, 'x'), ""},
      {"too short for a header", std::string("\177ELF\2\1\1", 7), ""},
      {"bad class",
       [] {
         Image im = elf(true, false, "", true, false);
         im.data[4] = 3;
         return im.data;
       }(),
       ""},
      {"no notes at all", elf(true, false, "", false, false).data, ""},
      {"another owner's type 3", elf(true, false, note(p, "Xen", 3, id_bytes), true, false).data,
       ""},
      {"owner skipped, then GNU",
       elf(true, false, note(p, "Go", 3, "zz") + note(p, "GNU", 3, id_bytes), true, false).data,
       id_hex},
      {"one-byte ID", elf(true, false, note(p, "GNU", 3, "\x07"), true, false).data, ""},
      // 8-byte alignment, as the property note of newer objects has.
      {"8-aligned notes",
       elf(true, false,
           note(p, "GNU", 5, "abcd", 8) + note(p, "Go", 4, "xyz", 8) +
               note(p, "GNU", 3, id_bytes, 8),
           false, true, 8)
           .data,
       id_hex},
      {"the same read 4-aligned",
       elf(true, false,
           note(p, "GNU", 5, "abcd", 8) + note(p, "Go", 4, "xyz", 8) +
               note(p, "GNU", 3, id_bytes, 8),
           false, true, 4)
           .data,
       ""},
      {"section beyond the end",
       [&] {
         Image im = elf(true, false, note(p, "GNU", 3, id_bytes), true, false);
         // Moves the section's offset to 0x10000, far past the 0x400 bytes of the image.
         im.word(0x240 + 24, 0x10000);
         return im.data;
       }(),
       ""},
      {"description beyond the note",
       [&] {
         std::string n = note(p, "GNU", 3, id_bytes);
         // The low byte of the description size in a little-endian note: it now claims 100 bytes,
         // though the whole note has 24.
         n[4] = 100;
         return elf(true, false, n, true, false).data;
       }(),
       ""},
      {"section table beyond the end",
       [&] {
         Image im = elf(true, false, note(p, "GNU", 3, id_bytes), true, false);
         // Cuts the image inside entry 0 of the section table, so the entry for the notes at 0x240
         // is missing.
         im.data.resize(0x220);
         return im.data;
       }(),
       ""},
      {"section entries too small",
       [&] {
         Image im = elf(true, false, note(p, "GNU", 3, id_bytes), true, false);
         // Sets the entry size to 20, where a 64-bit section header takes 64.
         im.put(24 + 3 * 8 + 4 + 6, 20, 2);
         return im.data;
       }(),
       ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(id_of(c.data), c.hex) << c.what;
}

// More sections than e_shnum holds: the count is in section 0's sh_size.
TEST(BuildId, ExtendedSectionCount)
{
  Image p;
  Image im = elf(true, false, note(p, "GNU", 3, id_bytes), true, false);
  im.put(24 + 3 * 8 + 4 + 8, 0, 2); // e_shnum
  // With e_shnum at 0, this 2 is what makes entry 1 reachable.
  im.word(0x200 + 32, 2);           // section 0's sh_size
  EXPECT_EQ(id_of(im.data), id_hex);
}

TEST(DebugNames, ObjcopyAndDebugFile)
{
  // Only the last path component is examined, and the last "strip" in it is replaced, keeping what
  // surrounds it. Without one the plain name "objcopy" results, even if a directory is called
  // strip.
  struct {
    const char *strip, *objcopy;
  } programs[] = {
      {"strip", "objcopy"},
      {"aarch64-linux-gnu-strip", "aarch64-linux-gnu-objcopy"},
      {"/usr/bin/x86_64-linux-gnu-strip", "/usr/bin/x86_64-linux-gnu-objcopy"},
      {"strip-strip", "strip-objcopy"},
      {"llvm-strip-15", "llvm-objcopy-15"},
      {"/opt/strip/bin/sstrip", "/opt/strip/bin/sobjcopy"},
      {"/opt/strip/bin/eu-unstrip", "/opt/strip/bin/eu-unobjcopy"},
      {"/opt/strip/bin/true", "objcopy"},
      {"./mytool", "objcopy"},
  };
  for (const auto &p : programs)
    EXPECT_EQ(objcopy_program(p.strip), p.objcopy) << p.strip;

  // With an ID, its first two digits name a directory and the rest the file, and link_dir is
  // ignored. Without one, link_dir and the last component of dest are used. Slashes at the end of
  // dir or dest are not doubled or kept.
  struct {
    const char *dir, *id, *link_dir, *dest, *name;
  } files[] = {
      {"dbg", "1234abcdef", "usr/bin", "bin/prog", "dbg/.build-id/12/34abcdef.debug"},
      {"/usr/lib/debug/", "abcd", "", "x", "/usr/lib/debug/.build-id/ab/cd.debug"},
      {"dbg", "", "usr/bin", "bin/prog", "dbg/usr/bin/prog.debug"},
      {"/usr/lib/debug/", "", "usr/lib", "lib/libx.so.1", "/usr/lib/debug/usr/lib/libx.so.1.debug"},
      {"dbg", "", "", "dir/-x", "dbg/-x.debug"},
      {"dbg", "", "srv", "dir/", "dbg/srv/dir.debug"},
      {"/", "", "", "p", "/p.debug"},
  };
  for (const auto &f : files)
    EXPECT_EQ(debug_file_name(f.dir, f.id, f.link_dir, f.dest), f.name) << f.dest;
}

// ---- The debug file on disk ----

class DebugFileTest : public test::TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    // With no mask, the modes seen on disk are exactly those the code asked for.
    old_umask_ = umask(0);
  }
  void TearDown() override
  {
    umask(old_umask_);
    TestDir::TearDown();
  }
  mode_t old_umask_ = 0;
};

// The directory below the debug directory: the destination's directory as
// realpath names it, below the root when it lies there.
TEST_F(DebugFileTest, LinkDir)
{
  char *c = realpath(dir_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  // The scratch directory may itself be reached through a link, so its resolved name is used,
  // without the leading slash because the results are relative.
  std::string canon = std::string(c).substr(1);
  free(c);
  test::make_dir(path("stage"));
  test::make_dir(path("stage/usr"));
  test::make_dir(path("stage/usr/bin"));
  ASSERT_EQ(symlink("usr/bin", path("stage/bin").c_str()), 0);
  ASSERT_EQ(symlink("stage", path("root").c_str()), 0);
  // Kept open so that the test can return here after changing directory for the relative names.
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Links are resolved before "..": stage/bin leads to stage/usr/bin, so stage/bin/../p lies in
  // stage/usr. A root counts only as whole components, which is why "stag" does not match stage,
  // and a root that is missing or does not contain the destination is ignored.
  struct {
    std::string dest;
    std::string root; // empty: none
    std::string rel;
  } cases[] = {
      {"stage/usr/bin/p", "", canon + "/stage/usr/bin"},
      {path("stage/bin/p"), "", canon + "/stage/usr/bin"},
      {"stage/bin/../p", "", canon + "/stage/usr"},
      {"p", "", canon},
      {"/p", "", ""},
      {"stage/bin/p", "stage", "usr/bin"},
      {"stage/usr/bin/p", "root/", "usr/bin"},
      {"stage/usr/bin/p", path("stage/usr"), "bin"},
      {"stage/p", "stage", ""},
      {"p", "stage", canon},
      {"stage/p", "stag", canon + "/stage"},
      {"stage/p", "missing", canon + "/stage"},
      {"stage/usr/bin/p", "/", canon + "/stage/usr/bin"},
  };
  for (const auto &t : cases) {
    // Preset, so that an expected empty result must really have been stored.
    std::string rel = "unset";
    const char *root = t.root.empty() ? nullptr : t.root.c_str();
    EXPECT_TRUE(debug_link_dir(t.dest.c_str(), root, &rel)) << t.dest;
    EXPECT_EQ(rel, t.rel) << t.dest << " root " << t.root;
  }
  std::string rel;
  errno = 0;
  EXPECT_FALSE(debug_link_dir("missing/p", nullptr, &rel));
  EXPECT_EQ(errno, ENOENT);
  // Goes back before the fixture removes the directory that is current now.
  EXPECT_EQ(fchdir(here), 0);
  close(here);
}

TEST_F(DebugFileTest, CreateCommitDiscard)
{
  // Neither a nor a/dbg exists yet, so creation has to make the missing parents too.
  std::string dir = path("a/dbg");
  {
    DebugFile df;
    ASSERT_TRUE(debug_file_create(dir.c_str(), "abcdef", "usr/bin", "bin/p", &df));
    EXPECT_EQ(df.name, dir + "/.build-id/ab/cdef.debug");
    for (const char *d : {"a", "a/dbg", "a/dbg/.build-id", "a/dbg/.build-id/ab"})
      EXPECT_EQ(test::mode_of(path(d)), 0755u) << d;
    // The file is private until the commit, which opens it to readers with 0644.
    EXPECT_EQ(test::mode_of(df.name), 0600u);
    ASSERT_EQ(write(df.file.get(), "dbg", 3), 3);
    ASSERT_TRUE(debug_file_commit(&df));
    EXPECT_FALSE(df.file);
  }
  std::string name = dir + "/.build-id/ab/cdef.debug";
  EXPECT_EQ(test::read_file(name), "dbg") << "a committed file stays";
  EXPECT_EQ(test::mode_of(name), 0644u);

  // The next one replaces it; not committed, it is removed again.
  {
    DebugFile df;
    ASSERT_TRUE(debug_file_create(dir.c_str(), "abcdef", "usr/bin", "bin/p", &df));
    // The committed file is already gone at this point: creation puts a new empty one in its
    // place, and leaving the scope without a commit removes that.
    EXPECT_EQ(test::read_file(name), "");
  }
  EXPECT_FALSE(test::exists(name));

  // A file that took its name meanwhile is not removed.
  {
    DebugFile df;
    ASSERT_TRUE(debug_file_create(dir.c_str(), "", "", "bin/p", &df));
    test::write_file(path("other"), "other");
    // The name now belongs to a different inode than the one df created, so the discard must leave
    // it alone.
    ASSERT_EQ(rename(path("other").c_str(), df.name.c_str()), 0);
    debug_file_discard(&df);
  }
  EXPECT_EQ(test::read_file(dir + "/p.debug"), "other");
}

TEST_F(DebugFileTest, SymbolicLinks)
{
  test::make_dir(path("dbg"));
  test::write_file(path("victim"), "victim");
  ASSERT_EQ(symlink("../victim", path("dbg/p.debug").c_str()), 0);
  {
    DebugFile df;
    ASSERT_TRUE(debug_file_create(path("dbg").c_str(), "", "", "p", &df));
    EXPECT_TRUE(debug_file_commit(&df));
  }
  // A link at the final name is replaced by a regular file, and its target keeps its contents.
  EXPECT_TRUE(S_ISREG(test::lstat_of(path("dbg/p.debug")).st_mode));
  EXPECT_EQ(test::read_file(path("victim")), "victim");

  // A directory of the build-ID layout that is a symbolic link is refused.
  test::make_dir(path("elsewhere"));
  ASSERT_EQ(symlink("../elsewhere", path("dbg/.build-id").c_str()), 0);
  DebugFile df;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(debug_file_create(path("dbg").c_str(), "abcd", "", "p", &df));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot create directory"), std::string::npos) << err;
  // The refusal must come before anything is created through the link.
  EXPECT_FALSE(test::exists(path("elsewhere/ab")));
  // So is one of the program's directory below it.
  ASSERT_EQ(symlink("../elsewhere", path("dbg/usr").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(debug_file_create(path("dbg").c_str(), "", "usr/bin", "p", &df));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot create directory"), std::string::npos) << err;
  EXPECT_FALSE(test::exists(path("elsewhere/bin")));

  // An empty directory name is not the current directory.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(debug_file_create("", "", "", "p", &df));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot create directory '': No such file or directory"), std::string::npos)
      << err;
}

} // namespace
} // namespace qs
