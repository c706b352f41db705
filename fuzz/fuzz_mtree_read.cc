// Fuzzes the reader of records.
//
// Checks: every line read as an entry has a path of "." or below it
// without empty, "." or ".." components; its canonical line reads back as
// an entry whose canonical line is the same (nothing read is lost or
// changed on the way out), and holds no byte the reader would take for the
// end of the line; reading the whole text agrees with reading it line by
// line.
//
// Input: the text of a record.
#include "mtree-read.h"

#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t entries = 0;
  bool all_read = true;
  size_t first_bad = 0;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    line_no++;
    size_t nl = text.find('\n', pos);
    bool complete = nl != std::string::npos;
    size_t end = complete ? nl : text.size();
    qs::manifest_entry e;
    int r = qs::mtree_read_line(text.data() + pos, end - pos, &e);
    if ((r < 0 || !complete) && all_read) {
      all_read = false;
      first_bad = line_no;
    }
    if (r > 0) {
      if (all_read)
        entries++;
      const std::string &p = e.path;
      FUZZ_CHECK(p == "." || p.rfind("./", 0) == 0, "path \"%s\"", p.c_str());
      FUZZ_CHECK(p.find("//") == std::string::npos && p.find("/./") == std::string::npos &&
                     p.find("/../") == std::string::npos && p.back() != '/',
                 "path \"%s\"", p.c_str());
      std::string line;
      qs::mtree_append_manifest_entry(line, e);
      FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                 "canonical line holds a newline inside");
      qs::manifest_entry again;
      if (qs::mtree_read_line(line.data(), line.size() - 1, &again) != 1) {
        qs::fuzz::dump("input line", text.data() + pos, end - pos);
        qs::fuzz::dump("canonical", line.data(), line.size());
        FUZZ_CHECK(false, "the canonical line does not read back");
      }
      std::string line2;
      qs::mtree_append_manifest_entry(line2, again);
      if (line2 != line) {
        qs::fuzz::dump("canonical", line.data(), line.size());
        qs::fuzz::dump("read back", line2.data(), line2.size());
        FUZZ_CHECK(false, "the canonical line changes when read back");
      }
    }
    pos = complete ? nl + 1 : text.size();
  }

  std::vector<qs::manifest_entry> got;
  size_t bad = 0;
  bool ok = qs::mtree_read_all(text, &got, &bad);
  FUZZ_CHECK(ok == all_read, "mtree_read_all says %d, the lines %d", ok, all_read);
  if (!ok)
    FUZZ_CHECK(bad == first_bad, "bad line %zu, not %zu", bad, first_bad);
  FUZZ_CHECK(got.size() == entries, "%zu entries, not %zu", got.size(), entries);
  return 0;
}
