/*
 * Formats the lines of an mtree record and works out file names for it by text alone.
 * mtree_append_entry builds a whole line, passing the path, link text and tags through
 * mtree_append_encoded so that a blank or newline in them cannot split it. normalize_file_name
 * yields the absolute form, without dot components or doubled slashes, that file_name_under_root
 * needs for its comparison. Output is appended to the caller's string, and no state is kept
 * between calls.
 */
#include "mtree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace qs {

const char mtree_header[] = "#mtree\n";

namespace {

// Bytes the reader would take for the end of the name, a comment, an
// escape, or that are not text.
bool needs_escape(unsigned char c)
{
  return c <= ' ' || c >= 0x7f || c == '#' || c == '\\';
}

// The name goes out unencoded, so it must hold no blank or other byte that needs an escape;
// mtree_plain_name tests for that.
void append_id(std::string &out, const char *name_key, const char *id_key, const mtree_id &id)
{
  if (id.name != nullptr) {
    out += ' ';
    out += name_key;
    out += id.name;
  }
  // Without a name the number is written whatever has_id says, so at least one of the two words is
  // present.
  if (id.has_id || id.name == nullptr) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lu", id.id);
    out += ' ';
    out += id_key;
    out += buf;
  }
}

// Appends the components of NAME to the stack of components in *OUT (an
// absolute name without trailing slash, "" for the root).
void push_components(std::string *out, const char *name)
{
  const char *p = name;
  while (*p != '\0') {
    while (*p == '/')
      p++;
    const char *end = p + strcspn(p, "/");
    size_t len = end - p;
    if (len == 0 || (len == 1 && p[0] == '.')) {
      // nothing
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      // *OUT is empty or starts with "/", so rfind finds a slash: "/a/b" becomes "/a", and "/a"
      // becomes empty.
      if (!out->empty()) // the root's ".." is the root
        out->erase(out->rfind('/'));
    } else {
      *out += '/';
      out->append(p, len);
    }
    p = end;
  }
}

} // namespace

void mtree_append_encoded(std::string &out, const char *name, size_t len)
{
  for (size_t i = 0; i < len; i++) {
    // Unsigned, so that the shift by 6 gives a digit from 0 to 3: byte 0xc3 becomes \303.
    unsigned char c = name[i];
    if (needs_escape(c)) {
      char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                     static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)),
                     '\0'};
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The entry's tags, when it has any, and the end of its line.
static void append_tags(std::string &out, const mtree_entry &entry)
{
  if (entry.tags != nullptr) {
    out += " tags=";
    mtree_append_encoded(out, entry.tags, strlen(entry.tags));
  }
  out += '\n';
}

void mtree_append_entry(std::string &out, const mtree_entry &entry)
{
  char buf[96];
  mtree_append_encoded(out, entry.path, strlen(entry.path));
  // A link text decides the type before is_dir is looked at, and such a line carries no mode, size
  // or digest.
  if (entry.link != nullptr) {
    out += " type=link";
    append_id(out, "uname=", "uid=", entry.owner);
    append_id(out, "gname=", "gid=", entry.group);
    out += " link=";
    mtree_append_encoded(out, entry.link, strlen(entry.link));
    if (entry.has_time) {
      snprintf(buf, sizeof buf, " time=%" PRIdMAX ".%09ld",
               static_cast<intmax_t>(entry.mtime.tv_sec), static_cast<long>(entry.mtime.tv_nsec));
      out += buf;
    }
    append_tags(out, entry);
    return;
  }
  out += entry.is_dir ? " type=dir" : " type=file";
  append_id(out, "uname=", "uid=", entry.owner);
  append_id(out, "gname=", "gid=", entry.group);
  // The mask drops the file type bits: 0100644 is written as 0644.
  snprintf(buf, sizeof buf, " mode=%04o", static_cast<unsigned>(entry.mode & 07777));
  out += buf;
  if (!entry.is_dir) {
    snprintf(buf, sizeof buf, " size=%" PRIdMAX " time=%" PRIdMAX ".%09ld",
             static_cast<intmax_t>(entry.size), static_cast<intmax_t>(entry.mtime.tv_sec),
             static_cast<long>(entry.mtime.tv_nsec));
    out += buf;
  }
  if (entry.digest_key != nullptr && entry.digest != nullptr) {
    out += ' ';
    out += entry.digest_key;
    out += '=';
    out += entry.digest;
  }
  append_tags(out, entry);
}

bool mtree_plain_name(const char *name)
{
  if (*name == '\0')
    return false;
  for (const char *p = name; *p != '\0'; p++)
    if (needs_escape(static_cast<unsigned char>(*p)) || *p == '=')
      return false;
  return true;
}

// Symbolic links are not consulted: "../c" in "/a/b" gives "/a/c" even when b is a link.
std::string normalize_file_name(const char *cwd, const char *name)
{
  std::string out;
  if (name[0] != '/')
    push_components(&out, cwd);
  push_components(&out, name);
  if (out.empty())
    out = "/";
  return out;
}

bool file_name_under_root(const std::string &root, const std::string &abs, std::string *rel)
{
  // The root needs its own case, because its slash is already the whole name and the test below
  // looks for another one after it.
  if (root == "/") {
    *rel = abs == "/" ? "." : "." + abs;
    return true;
  }
  if (abs == root) {
    *rel = ".";
    return true;
  }
  // The slash after the prefix keeps "/a/bc" from counting as below "/a/b", while "/a/b/c" gives
  // "./c".
  if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 &&
      abs[root.size()] == '/') {
    *rel = "." + abs.substr(root.size());
    return true;
  }
  return false;
}

} // namespace qs
