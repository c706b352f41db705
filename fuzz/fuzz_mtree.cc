// Fuzzes the names written into a manifest.
//
// Checks: an encoded name holds only printable ASCII other than the space
// and "#" (nothing the reader takes for the end of the name or a comment,
// no backslash but that of an escape) and decodes, by the reader's escape
// rules written here, back to the input; normalize_file_name gives an
// absolute name without empty, "." or ".." components and without a
// trailing slash, normalising it again changes nothing, and a name under a
// root normalises to the root followed by the recorded rest.
//
// Input: the first byte splits the rest into a directory and a name.
#include "mtree.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The reader's decoding of a name: a backslash and three octal digits with
// the first one 0 to 3 stand for one byte.
bool decode(const std::string &in, std::string *out)
{
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    if (i + 3 >= in.size())
      return false;
    char a = in[i + 1], b = in[i + 2], c = in[i + 3];
    if (a < '0' || a > '3' || b < '0' || b > '7' || c < '0' || c > '7')
      return false;
    *out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
    i += 3;
  }
  return true;
}

bool well_normalised(const std::string &n)
{
  if (n.empty() || n[0] != '/')
    return false;
  if (n == "/")
    return true;
  if (n.back() == '/')
    return false;
  for (size_t start = 1; start <= n.size();) {
    size_t end = n.find('/', start);
    if (end == std::string::npos)
      end = n.size();
    std::string comp = n.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..")
      return false;
    start = end + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  std::string all(reinterpret_cast<const char *>(data) + 1, size - 1);

  std::string enc;
  qs::mtree_append_encoded(enc, all.data(), all.size());
  for (unsigned char c : enc)
    FUZZ_CHECK(c > ' ' && c < 0x7f && c != '#', "encoded name holds byte 0x%02x", c);
  std::string back;
  if (!decode(enc, &back) || back != all) {
    qs::fuzz::dump("input", all.data(), all.size());
    qs::fuzz::dump("encoded", enc.data(), enc.size());
    FUZZ_CHECK(false, "the encoded name does not decode to the input");
  }

  // Names are texts: up to the first null byte.
  std::string text(all.c_str());
  size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
  std::string cwd = "/" + text.substr(0, split);
  std::string name = text.substr(split);
  std::string n = qs::normalize_file_name(cwd.c_str(), name.c_str());
  FUZZ_CHECK(well_normalised(n), "normalize_file_name(\"%s\", \"%s\") gave \"%s\"", cwd.c_str(),
             name.c_str(), n.c_str());
  std::string again = qs::normalize_file_name("/elsewhere", n.c_str());
  FUZZ_CHECK(again == n, "normalising \"%s\" again gave \"%s\"", n.c_str(), again.c_str());

  std::string root = qs::normalize_file_name("/", cwd.c_str());
  std::string rel;
  if (qs::file_name_under_root(root, n, &rel)) {
    FUZZ_CHECK(rel == "." || rel.rfind("./", 0) == 0, "recorded name \"%s\"", rel.c_str());
    std::string joined = qs::normalize_file_name(root.c_str(), rel.c_str());
    FUZZ_CHECK(joined == n, "root \"%s\" and \"%s\" give \"%s\", not \"%s\"", root.c_str(),
               rel.c_str(), joined.c_str(), n.c_str());
  } else {
    FUZZ_CHECK(root != "/" && n.rfind(root + "/", 0) != 0 && n != root,
               "\"%s\" refused below \"%s\"", n.c_str(), root.c_str());
  }
  return 0;
}
