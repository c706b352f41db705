// Fuzzes argmatch against a reference written from the matching rules: an
// exact match wins at once; otherwise the one word the argument abbreviates,
// or the first of several that all carry the same value; -1 for no match,
// -2 for an ambiguous one.
//
// Input: a byte whose bit 0 says whether there is a value list, eight bytes
// of two-bit values (word i gets bits 2i and 2i+1), then the argument and
// the words, separated by newlines (at most 32 words).
#include "argmatch.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Three bytes per value, so that a comparison of the first byte alone
// would miss every difference.
struct Value {
  unsigned char b[3];
};

ptrdiff_t reference(const std::string &arg, const std::vector<std::string> &words,
                    const Value *values)
{
  for (size_t i = 0; i < words.size(); i++)
    if (words[i] == arg)
      return i;
  std::vector<size_t> prefixed;
  for (size_t i = 0; i < words.size(); i++)
    if (words[i].compare(0, arg.size(), arg) == 0)
      prefixed.push_back(i);
  if (prefixed.empty())
    return -1;
  for (size_t i : prefixed)
    if (!values || memcmp(&values[i], &values[prefixed[0]], sizeof(Value)) != 0)
      return prefixed.size() == 1 ? static_cast<ptrdiff_t>(prefixed[0]) : -2;
  return prefixed[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 9)
    return 0;
  bool with_values = data[0] & 1;
  std::string rest(reinterpret_cast<const char *>(data) + 9, size - 9);
  rest.resize(strlen(rest.c_str()));

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nl = rest.find('\n', start);
    parts.push_back(rest.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos || parts.size() == 33)
      break;
    start = nl + 1;
  }
  std::string arg = parts[0];
  std::vector<std::string> words(parts.begin() + 1, parts.end());

  std::vector<const char *> arglist;
  std::vector<Value> values;
  for (size_t i = 0; i < words.size(); i++) {
    arglist.push_back(words[i].c_str());
    unsigned v = (data[1 + i / 4] >> (2 * (i % 4))) & 3;
    values.push_back(
        Value{{0, static_cast<unsigned char>(v >> 1), static_cast<unsigned char>(v & 1)}});
  }
  arglist.push_back(nullptr);
  const Value *vallist = with_values ? values.data() : nullptr;

  ptrdiff_t got = qs::argmatch(arg.c_str(), arglist.data(), vallist, sizeof(Value));
  ptrdiff_t want = reference(arg, words, vallist);
  FUZZ_CHECK(got == want, "argmatch(\"%s\") over %zu words (%s values) gave %td, expected %td",
             arg.c_str(), words.size(), vallist ? "with" : "without", got, want);
  FUZZ_CHECK(got < 0 || words[got].compare(0, arg.size(), arg) == 0,
             "the word at %td does not begin with \"%s\"", got, arg.c_str());
  return 0;
}
