/*
 * Parses a mode text into an array of directives, then replays that array over a file's permission
 * bits. Syntax is checked in full by mode_compile, so mode_adjust has no failure path; it relies
 * on the end entry to stop. Anything that depends on the file or the umask waits until
 * mode_adjust, which leaves the list unchanged, so one list can serve many files.
 */
#include "modechange.h"

#include "xalloc.h"

#include <cstdlib>
#include <sys/stat.h>

namespace qs {

namespace {

// All twelve permission bits.
constexpr mode_t CHMOD_MODE_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// The bits of an octal permission number: the file-mode macros are the
// conventional values on every system we build for, so this is the
// identity, written out bit by bit so that it stays right regardless.
mode_t octal_to_mode(unsigned int octal)
{
  return ((octal & 04000 ? S_ISUID : 0) | (octal & 02000 ? S_ISGID : 0) |
          (octal & 01000 ? S_ISVTX : 0) | (octal & 00400 ? S_IRUSR : 0) |
          (octal & 00200 ? S_IWUSR : 0) | (octal & 00100 ? S_IXUSR : 0) |
          (octal & 00040 ? S_IRGRP : 0) | (octal & 00020 ? S_IWGRP : 0) |
          (octal & 00010 ? S_IXGRP : 0) | (octal & 00004 ? S_IROTH : 0) |
          (octal & 00002 ? S_IWOTH : 0) | (octal & 00001 ? S_IXOTH : 0));
}

// A one-directive list: "=" NEW_MODE for every class.
mode_change *make_node_op_equals(mode_t new_mode, mode_t mentioned)
{
  auto *p = static_cast<mode_change *>(xnmalloc(2, sizeof(mode_change)));
  p[0].op = '=';
  p[0].flag = MODE_CHANGE_PLAIN;
  p[0].affected = CHMOD_MODE_BITS;
  p[0].value = new_mode;
  p[0].mentioned = mentioned;
  // The end entry's other fields stay indeterminate, so a walk must test the flag first.
  p[1].flag = MODE_CHANGE_END;
  return p;
}

bool is_octal_digit(char c)
{
  return '0' <= c && c <= '7';
}

// Reads the octal digits at *PS into *VALUE, advancing *PS past them; false
// when the number exceeds 07777. Returns the number of digits through
// *NDIGITS when it is not null.
bool read_octal(const char **ps, unsigned int *value, int *ndigits)
{
  const char *s = *ps;
  unsigned int v = 0;
  int n = 0;
  // The first character is taken unchecked: callers have already seen an octal digit there.
  do {
    v = 8 * v + (*s++ - '0');
    n++;
    // Testing after each digit keeps V below 32768, so a long digit string cannot wrap around;
    // leading zeros pass and still count as digits.
    if (v > 07777)
      return false;
  } while (is_octal_digit(*s));
  *ps = s;
  *value = v;
  if (ndigits)
    *ndigits = n;
  return true;
}

bool is_op(char c)
{
  return c == '=' || c == '+' || c == '-';
}

} // namespace

mode_change *mode_compile(const char *mode_string)
{
  if (is_octal_digit(*mode_string)) {
    const char *p = mode_string;
    unsigned int octal;
    int ndigits;
    if (!read_octal(&p, &octal, &ndigits) || *p != '\0')
      return nullptr;
    mode_t mode = octal_to_mode(octal);
    // A short number leaves a directory's set-ID bits alone unless it sets
    // them; five digits or more name every bit.
    mode_t mentioned = CHMOD_MODE_BITS;
    // "755" mentions 01777, so a directory at 02755 keeps its set-group-ID bit; "00755" mentions
    // 07777 and clears it.
    if (ndigits < 5)
      mentioned = (mode & (S_ISUID | S_ISGID)) | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
    return make_node_op_equals(mode, mentioned);
  }

  // One directive per operator at most, plus the end entry.
  size_t needed = 1;
  // Each directive consumes one operator, so USED stays below NEEDED and the end entry fits:
  // "u=rw,go+r-w" has three operators and gets four entries.
  for (const char *p = mode_string; *p; p++)
    needed += is_op(*p);
  auto *mc = static_cast<mode_change *>(xnmalloc(needed, sizeof(mode_change)));
  size_t used = 0;

  const char *p = mode_string;
  for (;;) {
    mode_t affected = 0;
    // An empty text, a missing operator or a trailing comma ends in default.
    for (;; p++) {
      switch (*p) {
      case 'u':
        affected |= S_ISUID | S_IRWXU;
        continue;
      case 'g':
        affected |= S_ISGID | S_IRWXG;
        continue;
      case 'o':
        affected |= S_ISVTX | S_IRWXO;
        continue;
      case 'a':
        affected |= CHMOD_MODE_BITS;
        continue;
      case '=':
      case '+':
      case '-':
        break;
      default:
        goto invalid;
      }
      break;
    }

    do {
      char op = *p++;
      mode_t value;
      mode_t mentioned = 0;
      char flag = MODE_CHANGE_COPY_CLASS;

      switch (*p) {
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        unsigned int octal;
        // A number must stand without who letters and end its clause: "u=7" and "=7+x" are
        // rejected.
        if (affected || !read_octal(&p, &octal, nullptr) || (*p && *p != ','))
          goto invalid;
        // Every bit counts as affected and mentioned, so the umask plays no part and "=755" takes
        // a directory from 02755 to 0755.
        affected = mentioned = CHMOD_MODE_BITS;
        value = octal_to_mode(octal);
        flag = MODE_CHANGE_PLAIN;
        break;
      }
      case 'u':
        value = S_IRWXU;
        p++;
        break;
      case 'g':
        value = S_IRWXG;
        p++;
        break;
      case 'o':
        value = S_IRWXO;
        p++;
        break;
      // An empty permission list is valid: "go=" keeps VALUE at 0 and clears both classes.
      default:
        value = 0;
        flag = MODE_CHANGE_PLAIN;
        for (;; p++) {
          switch (*p) {
          case 'r':
            value |= S_IRUSR | S_IRGRP | S_IROTH;
            continue;
          case 'w':
            value |= S_IWUSR | S_IWGRP | S_IWOTH;
            continue;
          case 'x':
            value |= S_IXUSR | S_IXGRP | S_IXOTH;
            continue;
          case 'X':
            flag = MODE_CHANGE_COND_EXEC;
            continue;
          case 's':
            value |= S_ISUID | S_ISGID;
            continue;
          case 't':
            value |= S_ISVTX;
            continue;
          default:
            break;
          }
          break;
        }
      }

      mode_change *change = &mc[used++];
      change->op = op;
      change->flag = flag;
      change->affected = affected;
      change->value = value;
      // "u+s" mentions 06000 & 04700 = 04000, whereas "g=" mentions nothing, so a directory keeps
      // its set-group-ID bit.
      change->mentioned = (mentioned ? mentioned : affected ? affected & value : value);
    } while (is_op(*p));

    if (*p != ',')
      break;
    p++;
  }

  if (*p == '\0') {
    mc[used].flag = MODE_CHANGE_END;
    return mc;
  }

invalid:
  free(mc);
  return nullptr;
}

mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value, const mode_change *changes,
                   mode_t *pmode_bits)
{
  mode_t newmode = oldmode & CHMOD_MODE_BITS;
  mode_t mode_bits = 0;

  for (; changes->flag != MODE_CHANGE_END; changes++) {
    mode_t affected = changes->affected;
    // A directory's set-ID bits change only when the directive names them.
    mode_t omit_change = (dir ? S_ISUID | S_ISGID : 0) & ~changes->mentioned;
    mode_t value = changes->value;

    switch (changes->flag) {
    case MODE_CHANGE_PLAIN:
      break;
    case MODE_CHANGE_COND_EXEC:
      // NEWMODE already holds the earlier directives' effect: "u+x,a+X" on a file of 0644 gives
      // 0744, then 0755.
      if ((newmode & (S_IXUSR | S_IXGRP | S_IXOTH)) || dir)
        value |= S_IXUSR | S_IXGRP | S_IXOTH;
      break;
    case MODE_CHANGE_COPY_CLASS:
      // Copying reads the mode before "=" clears anything. For "g=u" on 0640, 0700 selects 0600,
      // which spreads to 0666; the mask below cuts it to 0060, giving 0660.
      value &= newmode;
      value |= ((value & (S_IRUSR | S_IRGRP | S_IROTH) ? S_IRUSR | S_IRGRP | S_IROTH : 0) |
                (value & (S_IWUSR | S_IWGRP | S_IWOTH) ? S_IWUSR | S_IWGRP | S_IWOTH : 0) |
                (value & (S_IXUSR | S_IXGRP | S_IXOTH) ? S_IXUSR | S_IXGRP | S_IXOTH : 0));
      break;
    }

    // Without who letters the umask limits the change: "+w" under 022 adds only 0200.
    value &= (affected ? affected : ~umask_value) & ~omit_change;

    switch (changes->op) {
    case '=': {
      // Bits the umask removed from VALUE are still cleared here, since without who letters
      // nothing but OMIT_CHANGE is preserved.
      mode_t preserved = (affected ? ~affected : 0) | omit_change;
      mode_bits |= CHMOD_MODE_BITS & ~preserved;
      newmode = (newmode & preserved) | value;
      break;
    }
    case '+':
      mode_bits |= value;
      newmode |= value;
      break;
    case '-':
      mode_bits |= value;
      newmode &= ~value;
      break;
    }
  }

  if (pmode_bits)
    *pmode_bits = mode_bits;
  return newmode;
}

} // namespace qs
