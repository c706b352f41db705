// Fuzzes the build-ID reader, elf_build_id, over an ELF image in memory:
// it must never read past what the headers claim without the read failing,
// never ask for an unbounded amount, and a build ID it returns must be
// lower-case hexadecimal of whole bytes (at least two) that occur in the
// image.
//
// Input: the image.
#include "debuginfo.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Image {
  const uint8_t *data;
  size_t size;
};

bool read_image(void *ctx, void *buf, size_t size, off_t offset)
{
  const Image *im = static_cast<const Image *>(ctx);
  FUZZ_CHECK(size <= (size_t{4} << 20), "a read of %zu bytes", size);
  if (offset < 0 || static_cast<size_t>(offset) > im->size || size > im->size - offset)
    return false;
  memcpy(buf, im->data + offset, size);
  return true;
}

int hex_value(char c)
{
  if ('0' <= c && c <= '9')
    return c - '0';
  if ('a' <= c && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Image im{data, size};
  std::string hex = "untouched";
  bool found = qs::elf_build_id(read_image, &im, &hex);
  if (!found) {
    FUZZ_CHECK(hex.empty(), "no build ID, but the text '%s'", hex.c_str());
    return 0;
  }
  FUZZ_CHECK(hex.size() >= 4 && hex.size() % 2 == 0, "a build ID of %zu digits", hex.size());
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    FUZZ_CHECK(hi >= 0 && lo >= 0, "not lower-case hexadecimal: %s", hex.c_str());
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  FUZZ_CHECK(std::string(reinterpret_cast<const char *>(data), size).find(bytes) !=
                 std::string::npos,
             "the build ID %s is not in the image", hex.c_str());
  return 0;
}
