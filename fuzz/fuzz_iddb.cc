// Fuzzes the reader of passwd and group files (--ids-from).
//
// Checks: every entry read has a name that is not empty and holds no ":"
// or newline, and a number within the bound; the entries are exactly those
// of the lines that parse on their own; written back as "NAME:x:ID" lines
// they read back the same; the look-ups find the first entry of a name and
// of a number.
//
// Input: the first byte picks the bound on the numbers, the rest is the
// file.
#include "iddb.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  static const unsigned long bounds[] = {4294967295UL, 65535UL, 0UL, 999UL};
  unsigned long max_id = bounds[data[0] % 4];
  const char *text = reinterpret_cast<const char *>(data) + 1;
  size_t len = size - 1;

  qs::IdDb db;
  qs::iddb_parse(text, len, max_id, &db);

  size_t lines_parsed = 0;
  for (const char *p = text; p < text + len;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', text + len - p));
    const char *end = nl != nullptr ? nl : text + len;
    qs::IdDb::Entry e;
    if (qs::iddb_parse_line(p, end - p, max_id, &e)) {
      FUZZ_CHECK(lines_parsed < db.entries.size(), "more lines parse than entries were read");
      FUZZ_CHECK(db.entries[lines_parsed].name == e.name && db.entries[lines_parsed].id == e.id,
                 "entry %zu differs from its line", lines_parsed);
      lines_parsed++;
    }
    p = end + 1;
  }
  FUZZ_CHECK(lines_parsed == db.entries.size(), "%zu entries from %zu lines that parse",
             db.entries.size(), lines_parsed);

  std::string back;
  for (const qs::IdDb::Entry &e : db.entries) {
    FUZZ_CHECK(!e.name.empty(), "an entry without a name");
    FUZZ_CHECK(e.name.find_first_of(":\n") == std::string::npos, "name \"%s\" holds a separator",
               e.name.c_str());
    FUZZ_CHECK(e.id <= max_id, "id %lu above %lu", e.id, max_id);
    FUZZ_CHECK(qs::iddb_by_id(db, e.id)->id == e.id, "the look-up of %lu fails", e.id);
    back += e.name + ":x:" + std::to_string(e.id) + "\n";
  }
  qs::IdDb again;
  qs::iddb_parse(back.data(), back.size(), max_id, &again);
  FUZZ_CHECK(again.entries.size() == db.entries.size(), "written back, %zu entries read as %zu",
             db.entries.size(), again.entries.size());
  for (size_t i = 0; i < db.entries.size(); i++)
    FUZZ_CHECK(again.entries[i].name == db.entries[i].name &&
                   again.entries[i].id == db.entries[i].id,
               "entry %zu changed on the way back", i);
  if (!db.entries.empty()) {
    const qs::IdDb::Entry &first = db.entries[0];
    // The name may hold a null byte: the look-up takes a text.
    if (first.name.find('\0') == std::string::npos)
      FUZZ_CHECK(qs::iddb_by_name(db, first.name.c_str()) == &db.entries[0],
                 "the first entry of \"%s\" is not found first", first.name.c_str());
  }
  return 0;
}
