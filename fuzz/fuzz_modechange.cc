// Fuzzes mode_compile and mode_adjust against a reference that interprets
// the mode text directly, clause by clause, without a compiled list.
//
// Input: two bytes of starting mode, one byte whose low bit says "directory",
// two bytes of umask, then the mode text (up to the first null byte).
#include "modechange.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using qs::mode_change;

constexpr mode_t ALL = 07777;

bool is_octal(char c)
{
  return '0' <= c && c <= '7';
}

bool is_op(char c)
{
  return c == '=' || c == '+' || c == '-';
}

// The state of the reference while it applies one directive after another.
struct Ref_state {
  mode_t mode;
  mode_t bits;
  bool dir;
  mode_t umask_value;

  // FLAG: 1 plain, 2 conditional execute, 3 copy a class.
  void apply(char op, int flag, mode_t affected, mode_t value, mode_t mentioned)
  {
    mode_t omit = dir ? 06000 & ~mentioned : 0;
    if (flag == 2 && ((mode & 0111) || dir))
      value |= 0111;
    if (flag == 3) {
      value &= mode;
      value |= (value & 0444 ? 0444 : 0) | (value & 0222 ? 0222 : 0) | (value & 0111 ? 0111 : 0);
    }
    value &= (affected ? affected : ~umask_value) & ~omit;
    if (op == '=') {
      mode_t preserved = (affected ? ~affected : 0) | omit;
      bits |= ALL & ~preserved;
      mode = (mode & preserved) | value;
    } else if (op == '+') {
      bits |= value;
      mode |= value;
    } else {
      bits |= value;
      mode &= ~value;
    }
  }
};

// Reads octal digits at *P; false when the value passes 07777.
bool read_octal(const char *&p, mode_t *value, int *ndigits)
{
  mode_t v = 0;
  int n = 0;
  for (; is_octal(*p); p++, n++) {
    v = 8 * v + (*p - '0');
    if (v > ALL)
      return false;
  }
  *value = v;
  *ndigits = n;
  return true;
}

// Applies the text S to ST; false when S is not a valid mode (ST is then
// meaningless).
bool ref_apply(const char *s, Ref_state &st)
{
  const char *p = s;
  mode_t v;
  int nd;
  if (is_octal(*p)) {
    if (!read_octal(p, &v, &nd) || *p != '\0')
      return false;
    st.apply('=', 1, ALL, v, nd >= 5 ? ALL : (v & 06000) | 01777);
    return true;
  }
  for (;;) {
    mode_t who = 0;
    for (;; p++) {
      if (*p == 'u')
        who |= 04700;
      else if (*p == 'g')
        who |= 02070;
      else if (*p == 'o')
        who |= 01007;
      else if (*p == 'a')
        who |= ALL;
      else
        break;
    }
    if (!is_op(*p))
      return false;
    while (is_op(*p)) {
      char op = *p++;
      if (is_octal(*p)) {
        if (!read_octal(p, &v, &nd) || who != 0 || (*p != '\0' && *p != ','))
          return false;
        st.apply(op, 1, ALL, v, ALL);
        continue;
      }
      int flag = 1;
      v = 0;
      if (*p == 'u' || *p == 'g' || *p == 'o') {
        v = *p == 'u' ? 0700 : *p == 'g' ? 0070 : 0007;
        flag = 3;
        p++;
      } else {
        for (;; p++) {
          if (*p == 'r')
            v |= 0444;
          else if (*p == 'w')
            v |= 0222;
          else if (*p == 'x')
            v |= 0111;
          else if (*p == 'X')
            flag = 2;
          else if (*p == 's')
            v |= 06000;
          else if (*p == 't')
            v |= 01000;
          else
            break;
        }
      }
      st.apply(op, flag, who, v, who ? who & v : v);
    }
    if (*p == ',') {
      p++;
      continue;
    }
    return *p == '\0';
  }
}

mode_t compile_adjust(const char *text, mode_t old, bool dir, mode_t umask_value, mode_t *pbits)
{
  mode_change *c = qs::mode_compile(text);
  FUZZ_CHECK(c != nullptr, "the octal text \"%s\" was rejected", text);
  mode_t r = qs::mode_adjust(old, dir, umask_value, c, pbits);
  free(c);
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  uint8_t head[5] = {0, 0, 0, 0, 0};
  size_t nhead = size < 5 ? size : 5;
  memcpy(head, data, nhead);
  mode_t old = (head[0] << 8 | head[1]) & 0xffff; // bits above 07777 must be ignored
  bool dir = head[2] & 1;
  mode_t umask_value = (head[3] << 8 | head[4]) & ALL;
  std::string text(reinterpret_cast<const char *>(data) + nhead, size - nhead);
  text.resize(strlen(text.c_str()));

  Ref_state ref = {old & ALL, 0, dir, umask_value};
  bool valid = ref_apply(text.c_str(), ref);

  mode_change *changes = qs::mode_compile(text.c_str());
  FUZZ_CHECK((changes != nullptr) == valid, "mode_compile(\"%s\") %s, the grammar says %s",
             text.c_str(), changes ? "accepted" : "rejected", valid ? "valid" : "invalid");
  if (!changes)
    return 0;

  mode_t bits = 0xdead0000;
  mode_t r = qs::mode_adjust(old, dir, umask_value, changes, &bits);
  FUZZ_CHECK(r == ref.mode && bits == ref.bits,
             "\"%s\" from 0%o (dir %d, umask 0%o): mode 0%o bits 0%o, expected 0%o bits 0%o",
             text.c_str(), (unsigned)old, dir, (unsigned)umask_value, (unsigned)r, (unsigned)bits,
             (unsigned)ref.mode, (unsigned)ref.bits);
  FUZZ_CHECK((r & ~ALL) == 0 && (bits & ~ALL) == 0, "result 0%o or bits 0%o outside 07777",
             (unsigned)r, (unsigned)bits);
  // Every bit that changed was set or cleared explicitly.
  FUZZ_CHECK((((old & ALL) ^ r) & ~bits) == 0, "\"%s\": 0%o -> 0%o changed bits outside 0%o",
             text.c_str(), (unsigned)old, (unsigned)r, (unsigned)bits);
  FUZZ_CHECK(qs::mode_adjust(old, dir, umask_value, changes, nullptr) == r,
             "the result depends on whether the bits are asked for");

  // The driver's file mode, written back as an octal number, compiles to a
  // mode that yields that same file mode from any start; with five digits
  // it also sets a directory's set-ID bits; with fewer it keeps the
  // directory's own set-ID bits that the number does not set.
  mode_t file_mode = qs::mode_adjust(0, false, 0, changes, nullptr);
  free(changes);
  char octal[16];
  snprintf(octal, sizeof octal, "%o", (unsigned)file_mode);
  mode_t again = compile_adjust(octal, old, false, umask_value, nullptr);
  FUZZ_CHECK(again == file_mode, "\"%s\" gives 0%o, \"%s\" gives 0%o", text.c_str(),
             (unsigned)file_mode, octal, (unsigned)again);
  mode_t dbits;
  mode_t dir_mode = compile_adjust(octal, old, true, umask_value, &dbits);
  mode_t kept = old & 06000 & ~file_mode;
  FUZZ_CHECK(dir_mode == (file_mode | kept) && dbits == (ALL & ~(06000 & ~file_mode)),
             "\"%s\" on the directory mode 0%o gives 0%o bits 0%o", octal, (unsigned)old,
             (unsigned)dir_mode, (unsigned)dbits);
  snprintf(octal, sizeof octal, "%05o", (unsigned)file_mode);
  dir_mode = compile_adjust(octal, old, true, umask_value, &dbits);
  FUZZ_CHECK(dir_mode == file_mode && dbits == ALL, "\"%s\" on a directory gives 0%o bits 0%o",
             octal, (unsigned)dir_mode, (unsigned)dbits);
  return 0;
}
