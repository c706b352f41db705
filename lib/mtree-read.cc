/*
 * Parses manifest text into manifest_entry values and writes such entries out as text again.
 * mtree_read_all cuts the text at newlines and hands each line to mtree_read_line, which splits it
 * at blanks, decodes and checks the path, and passes every further word to read_keyword. That
 * function fills the matching field of the entry; a bit mask owned by the line reader carries the
 * keywords already met from word to word. Splitting comes before decoding, so an escaped blank
 * stays inside its word. Results live in the caller's objects, and nothing is remembered between
 * calls.
 */
#include "mtree-read.h"

#include "digest.h"
#include "mtree.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qs {

namespace {

bool is_octal(char c)
{
  return '0' <= c && c <= '7';
}

bool is_digit(char c)
{
  return '0' <= c && c <= '9';
}

// Decodes WORD (escapes are a backslash and three octal digits, the first
// 0 to 3) into *OUT. False for a bad escape, or a null byte when NO_NUL.
bool decode(std::string_view word, std::string *out, bool no_nul = true)
{
  out->clear();
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    if (c == '\\') {
      // The size test comes first and guards the three lookups behind it. A first digit of at most
      // 3 keeps the value within one byte: \040 gives 0, 4 << 3 and 0, which is 32, a space.
      if (word.size() - i < 4 || word[i + 1] < '0' || word[i + 1] > '3' || !is_octal(word[i + 2]) ||
          !is_octal(word[i + 3]))
        return false;
      c = static_cast<char>(((word[i + 1] - '0') << 6) | ((word[i + 2] - '0') << 3) |
                            (word[i + 3] - '0'));
      i += 3;
    }
    // Tested on the decoded byte, so a raw null and \000 are both refused.
    if (c == '\0' && no_nul)
      return false;
    *out += c;
  }
  return true;
}

// Whether PATH is "." or "./" followed by components none of which is
// empty, "." or "..".
bool good_path(const std::string &path)
{
  if (path == ".")
    return true;
  if (path.size() < 3 || path.compare(0, 2, "./") != 0)
    return false;
  // The "<=" lets a trailing slash be noticed: for "./a/" START becomes 4, the size, and the empty
  // component there is refused. For "./a" it becomes 4 with a size of 3 and the loop ends.
  for (size_t start = 2; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string_view comp(path.data() + start, end - start);
    if (comp.empty() || comp == "." || comp == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Decimal digits only, at most MAX.
bool read_number(std::string_view v, uintmax_t max, uintmax_t *out)
{
  if (v.empty())
    return false;
  uintmax_t n = 0;
  for (char c : v) {
    if (!is_digit(c))
      return false;
    unsigned d = c - '0';
    // Tested before the multiplication, so N neither passes MAX nor wraps. With MAX 4294967295,
    // the last digit of "4294967296" gives a limit of 429496728, which the 429496729 read so far
    // exceeds. MAX must be at least 9, or the subtraction could wrap.
    if (n > (max - d) / 10)
      return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// "S" or "S.F" with one to nine digits of fraction.
bool read_time(std::string_view v, struct timespec *out)
{
  size_t dot = v.find('.');
  uintmax_t sec;
  // Without a dot, substr takes the whole word. The casts to time_t and back refuse seconds that a
  // narrower time_t could not hold.
  if (!read_number(v.substr(0, dot), INTMAX_MAX, &sec) || static_cast<time_t>(sec) < 0 ||
      static_cast<uintmax_t>(static_cast<time_t>(sec)) != sec)
    return false;
  long nsec = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = v.substr(dot + 1);
    if (frac.empty() || frac.size() > 9)
      return false;
    // Runs over nine places whatever the length, counting missing digits as zeros on the right:
    // ".5" becomes 500000000 nanoseconds.
    for (size_t i = 0; i < 9; i++) {
      char c = i < frac.size() ? frac[i] : '0';
      if (!is_digit(c))
        return false;
      nsec = nsec * 10 + (c - '0');
    }
  }
  out->tv_sec = static_cast<time_t>(sec);
  out->tv_nsec = nsec;
  return true;
}

// Takes exactly LEN digits and no capitals, so a digest has a single spelling.
bool read_hex(std::string_view v, size_t len, std::string *out)
{
  if (v.size() != len)
    return false;
  for (char c : v)
    if (!is_digit(c) && !('a' <= c && c <= 'f'))
      return false;
  out->assign(v);
  return true;
}

// Reads one "keyword=value" WORD into *E; SEEN collects the keywords met.
bool read_keyword(std::string_view word, manifest_entry *e, unsigned *seen, bool *has_type)
{
  // The first "=" divides the word; later ones belong to the value.
  size_t eq = word.find('=');
  if (eq == std::string_view::npos)
    return false;
  std::string_view key = word.substr(0, eq);
  std::string_view value = word.substr(eq + 1);
  static const char *const keys[] = {"type", "uname", "uid",          "gname",
                                     "gid",  "mode",  "size",         "time",
                                     "link", "tags",  "sha256digest", "sha512digest"};
  // K is the index in the table, the bit in *SEEN and the case label below, so a change to the
  // order of the keys must be made in the cases too.
  size_t k = 0;
  while (k < sizeof keys / sizeof keys[0] && key != keys[k])
    k++;
  if (k == sizeof keys / sizeof keys[0] || (*seen & (1U << k)) != 0)
    return false;
  *seen |= 1U << k;
  uintmax_t n;
  switch (k) {
  case 0:
    *has_type = true;
    if (value == "file")
      e->type = mtree_type::file;
    else if (value == "dir")
      e->type = mtree_type::dir;
    else if (value == "link")
      e->type = mtree_type::link;
    else
      return false;
    return true;
  case 1:
    // The flag and the result are one value: true only for text that decodes and is not empty.
    return (e->has_uname = decode(value, &e->uname) && !e->uname.empty());
  case 2:
    if (!read_number(value, UINT32_MAX, &n))
      return false;
    e->uid = n;
    return (e->has_uid = true);
  case 3:
    return (e->has_gname = decode(value, &e->gname) && !e->gname.empty());
  case 4:
    if (!read_number(value, UINT32_MAX, &n))
      return false;
    e->gid = n;
    return (e->has_gid = true);
  case 5:
    if (value.empty())
      return false;
    n = 0;
    for (char c : value) {
      // Checking N before each step bounds it at 07777 * 8 + 7, so a long value cannot overflow,
      // while leading zeros are accepted in any number.
      if (!is_octal(c) || n > 07777)
        return false;
      n = n * 8 + (c - '0');
    }
    // The loop checks only what came before each digit; this catches the last one, as in "17777".
    if (n > 07777)
      return false;
    e->mode = static_cast<mode_t>(n);
    return (e->has_mode = true);
  case 6:
    if (!read_number(value, INTMAX_MAX, &n))
      return false;
    e->size = static_cast<intmax_t>(n);
    return (e->has_size = true);
  case 7:
    return (e->has_time = read_time(value, &e->time));
  case 8:
    return (e->has_link = decode(value, &e->link) && !e->link.empty());
  case 9:
    // Unlike the names and the link text, the tags may be empty, so has_tags can be true with no
    // text.
    return (e->has_tags = decode(value, &e->tags));
  default: // the digests
    // *SEEN only stops the same keyword from coming twice; this also refuses a second digest of
    // the other kind.
    if (!e->digest_key.empty())
      return false;
    e->digest_key = keys[k];
    return read_hex(value, digest_hex_length(digest_algo_of_keyword(keys[k])), &e->digest);
  }
}

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

} // namespace

const char *mtree_type_word(mtree_type type)
{
  switch (type) {
  case mtree_type::dir:
    return "dir";
  case mtree_type::link:
    return "link";
  case mtree_type::file:
    break;
  }
  return "file";
}

// *OUT is untouched when the result is 0 and may be partly filled when it is -1; use it only after
// a 1.
int mtree_read_line(const char *line, size_t len, manifest_entry *out)
{
  std::string_view text(line, len);
  size_t first = 0;
  while (first < len && is_blank(text[first]))
    first++;
  if (first == len || text[first] == '#')
    return 0;
  if (first != 0)
    return -1; // an entry begins with its path
  *out = manifest_entry();
  size_t end = 0;
  while (end < len && !is_blank(text[end]))
    end++;
  if (!decode(text.substr(0, end), &out->path) || !good_path(out->path))
    return -1;
  unsigned seen = 0;
  bool has_type = false;
  for (size_t pos = end; pos < len;) {
    while (pos < len && is_blank(text[pos]))
      pos++;
    if (pos == len)
      break;
    size_t stop = pos;
    while (stop < len && !is_blank(text[stop]))
      stop++;
    if (!read_keyword(text.substr(pos, stop - pos), out, &seen, &has_type))
      return -1;
    pos = stop;
  }
  // Checked after all the words because the keywords may come in any order. Without has_type, a
  // line lacking its type would pass as the default, a file.
  if (!has_type || out->has_link != (out->type == mtree_type::link))
    return -1;
  return 1;
}

bool mtree_read_all(const std::string &text, std::vector<manifest_entry> *out, size_t *bad_line)
{
  size_t line_no = 0;
  manifest_entry e;
  for (size_t pos = 0; pos < text.size();) {
    // Comment and blank lines are counted too, so the number reported is the line's place in the
    // text.
    line_no++;
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      *bad_line = line_no; // cut short
      return false;
    }
    int r = mtree_read_line(text.data() + pos, nl - pos, &e);
    if (r < 0) {
      *bad_line = line_no;
      return false;
    }
    // E is moved from here and then used again; mtree_read_line resets it before filling in the
    // next entry.
    if (r > 0)
      out->push_back(std::move(e));
    pos = nl + 1;
  }
  return true;
}

void mtree_append_manifest_entry(std::string &out, const manifest_entry &e)
{
  char buf[96];
  mtree_append_encoded(out, e.path.data(), e.path.size());
  out += " type=";
  out += mtree_type_word(e.type);
  if (e.has_uname) {
    out += " uname=";
    mtree_append_encoded(out, e.uname.data(), e.uname.size());
  }
  if (e.has_uid) {
    snprintf(buf, sizeof buf, " uid=%lu", e.uid);
    out += buf;
  }
  if (e.has_gname) {
    out += " gname=";
    mtree_append_encoded(out, e.gname.data(), e.gname.size());
  }
  if (e.has_gid) {
    snprintf(buf, sizeof buf, " gid=%lu", e.gid);
    out += buf;
  }
  if (e.has_mode) {
    snprintf(buf, sizeof buf, " mode=%04o", static_cast<unsigned>(e.mode & 07777));
    out += buf;
  }
  if (e.has_size) {
    snprintf(buf, sizeof buf, " size=%" PRIdMAX, e.size);
    out += buf;
  }
  if (e.has_link) {
    out += " link=";
    mtree_append_encoded(out, e.link.data(), e.link.size());
  }
  if (e.has_time) {
    // The padding to nine digits matters: 5 nanoseconds must come out as ".000000005", since
    // read_time would take ".5" for half a second.
    snprintf(buf, sizeof buf, " time=%" PRIdMAX ".%09ld", static_cast<intmax_t>(e.time.tv_sec),
             static_cast<long>(e.time.tv_nsec));
    out += buf;
  }
  if (!e.digest_key.empty()) {
    out += ' ';
    out += e.digest_key;
    out += '=';
    out += e.digest;
  }
  // Goes by the flag and not by the text, so empty tags are written as "tags=" and read back as
  // present.
  if (e.has_tags) {
    out += " tags=";
    mtree_append_encoded(out, e.tags.data(), e.tags.size());
  }
  out += '\n';
}

} // namespace qs
