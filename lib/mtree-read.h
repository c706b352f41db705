// Reading the record back: the entries of our own mtree(5) format (the
// "#mtree" header and comment lines, then "PATH keyword=value..." lines
// with names encoded as mtree.h writes them), and writing them out again in
// the one canonical form of a finished record.
#ifndef QS_MTREE_READ_H
#define QS_MTREE_READ_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qs {

enum class mtree_type { file, dir, link };

// One entry as read. Every text is decoded; a field whose keyword the line
// lacks has its has_ flag false.
struct manifest_entry {
  std::string path; // "." or "./" and components, none empty, "." or ".."
  mtree_type type = mtree_type::file;
  bool has_uname = false, has_uid = false, has_gname = false, has_gid = false;
  std::string uname, gname;
  unsigned long uid = 0, gid = 0;
  bool has_mode = false;
  mode_t mode = 0; // 07777 at most
  bool has_size = false;
  intmax_t size = 0;
  bool has_time = false;
  struct timespec time {};
  bool has_link = false; // type=link only, and there always
  std::string link;
  std::string digest_key; // "sha256digest", "sha512digest" or empty
  std::string digest;     // lowercase hexadecimal digits of its length
  bool has_tags = false;
  std::string tags;
};

// The keyword word of TYPE ("file", "dir", "link").
const char *mtree_type_word(mtree_type type);

// Reads the line LINE (LEN bytes, no newline) into *OUT. 1 for an entry, 0
// for a line that holds none (empty, blank or a comment), -1 for a line
// that cannot be read: a bad escape, a path that is not "." or below it, an
// unknown keyword or type, a value out of range, a keyword given twice, a
// link entry without its text or a link text on another type.
int mtree_read_line(const char *line, size_t len, manifest_entry *out);

// Reads every line of TEXT into *OUT, in order. False when a line cannot
// be read (a last line without its newline included, as a record cut
// short); *BAD_LINE then holds its number (from 1) and *OUT what came
// before it.
bool mtree_read_all(const std::string &text, std::vector<manifest_entry> *out, size_t *bad_line);

// Appends E as one canonical line: path, type, uname, uid, gname, gid,
// mode, size (files), link (links), time, digest, tags, each where E has
// it, and a newline.
void mtree_append_manifest_entry(std::string &out, const manifest_entry &e);

} // namespace qs

#endif
