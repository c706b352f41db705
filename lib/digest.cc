/*
 * Computes SHA-256 and SHA-512 digests through function pointers looked up in libcrypto at run
 * time, and maps the algorithms to their words, record keywords and digit counts. digest_fd calls
 * digest_load itself, so callers need no set-up. The first load attempt fills the pointers in lib,
 * and lib_state keeps its outcome for later calls; the pointers may be used only while it is 1.
 */
#include "digest.h"

#include "unending.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace qs {

namespace {

// The few calls of libcrypto's EVP interface that a digest needs, declared
// here as OpenSSL 3 exports them, so that building needs no development
// package.
struct evp_md;
struct evp_md_ctx;
struct crypto_library {
  const evp_md *(*sha256)();
  const evp_md *(*sha512)();
  evp_md_ctx *(*ctx_new)();
  void (*ctx_free)(evp_md_ctx *);
  int (*init)(evp_md_ctx *, const evp_md *, void *engine);
  int (*update)(evp_md_ctx *, const void *, size_t);
  int (*final)(evp_md_ctx *, unsigned char *, unsigned int *);
};

crypto_library lib;
int lib_state; // 0 not tried yet, 1 loaded, -1 unavailable
Unending<std::string> lib_error_;
std::string &lib_error = lib_error_.value();

template <typename Fn> bool symbol(void *handle, Fn &fn, const char *name)
{
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

constexpr size_t max_digest_size = 64;

} // namespace

Digest_algo digest_algo_of(const char *word)
{
  if (strcmp(word, "sha256") == 0)
    return Digest_algo::sha256;
  if (strcmp(word, "sha512") == 0)
    return Digest_algo::sha512;
  return Digest_algo::none;
}

const char *digest_keyword(Digest_algo algo)
{
  switch (algo) {
  case Digest_algo::sha256:
    return "sha256digest";
  case Digest_algo::sha512:
    return "sha512digest";
  case Digest_algo::none:
    break;
  }
  return nullptr;
}

Digest_algo digest_algo_of_keyword(const char *keyword)
{
  if (strcmp(keyword, "sha256digest") == 0)
    return Digest_algo::sha256;
  if (strcmp(keyword, "sha512digest") == 0)
    return Digest_algo::sha512;
  return Digest_algo::none;
}

size_t digest_hex_length(Digest_algo algo)
{
  switch (algo) {
  case Digest_algo::sha256:
    return 64;
  case Digest_algo::sha512:
    return 128;
  case Digest_algo::none:
    break;
  }
  return 0;
}

bool digest_load(std::string *why)
{
  if (lib_state == 0) {
    // Failure is recorded before the attempt, so a path that misses the success branch leaves -1
    // and later calls return false without trying again.
    lib_state = -1;
    void *h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char *e = dlerror();
      lib_error = e != nullptr ? e : "libcrypto.so.3";
    } else if (symbol(h, lib.sha256, "EVP_sha256") && symbol(h, lib.sha512, "EVP_sha512") &&
               symbol(h, lib.ctx_new, "EVP_MD_CTX_new") &&
               symbol(h, lib.ctx_free, "EVP_MD_CTX_free") &&
               symbol(h, lib.init, "EVP_DigestInit_ex") &&
               symbol(h, lib.update, "EVP_DigestUpdate") &&
               symbol(h, lib.final, "EVP_DigestFinal_ex")) {
      lib_state = 1;
    } else {
      // The chain of lookups stopped at the first missing symbol, so the loader's message concerns
      // that one. It is copied before dlclose, which may replace it.
      const char *e = dlerror();
      lib_error = e != nullptr ? e : "libcrypto";
      dlclose(h);
    }
  }
  if (lib_state < 0 && why != nullptr)
    *why = lib_error;
  return lib_state > 0;
}

int digest_fd(int fd, Digest_algo algo, std::string *hex)
{
  if (algo == Digest_algo::none || !digest_load()) {
    errno = ENOSYS;
    return -1;
  }
  evp_md_ctx *ctx = lib.ctx_new();
  if (ctx == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const evp_md *md = algo == Digest_algo::sha256 ? lib.sha256() : lib.sha512();
  int result = lib.init(ctx, md, nullptr) == 1 ? 0 : -1;
  // A failure reported by the library sets no errno here, so it comes out as ENOMEM; only a failed
  // pread replaces this value.
  int saved_errno = ENOMEM;
  char buf[16 * 1024];
  // pos moves only after update has taken the bytes, so an interrupted pread repeats at the same
  // offset and a short read continues n bytes on. A failed init skips the loop.
  for (off_t pos = 0; result == 0;) {
    ssize_t n = pread(fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      saved_errno = errno;
      result = -1;
    } else if (n == 0) {
      break;
    } else if (lib.update(ctx, buf, static_cast<size_t>(n)) != 1) {
      result = -1;
    } else {
      pos += n;
    }
  }
  unsigned char md_value[max_digest_size];
  unsigned int md_len = 0;
  if (result == 0 && (lib.final(ctx, md_value, &md_len) != 1 || md_len > sizeof md_value))
    result = -1;
  // Freed on success and failure alike, and before errno is set, since the call may change errno.
  lib.ctx_free(ctx);
  if (result != 0) {
    errno = saved_errno;
    return -1;
  }
  static const char digits[] = "0123456789abcdef";
  hex->clear();
  // High half first: byte 0xa7 gives digits[10], then digits[7], so "a7".
  for (unsigned int i = 0; i < md_len; i++) {
    *hex += digits[md_value[i] >> 4];
    *hex += digits[md_value[i] & 15];
  }
  return 0;
}

} // namespace qs
