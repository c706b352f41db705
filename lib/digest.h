// Digests of file contents for the record (sha256digest=, sha512digest=),
// computed by OpenSSL's libcrypto, which is loaded only when a digest is
// first asked for: a run without digests never maps it.
#ifndef QS_DIGEST_H
#define QS_DIGEST_H

#include <string>

namespace qs {

enum class Digest_algo { none, sha256, sha512 };

// The algorithm that WORD ("sha256", "sha512") names, or none.
Digest_algo digest_algo_of(const char *word);

// The record keyword of ALGO ("sha256digest", "sha512digest"; null for
// none), and the algorithm of a keyword (none when it names none).
const char *digest_keyword(Digest_algo algo);
Digest_algo digest_algo_of_keyword(const char *keyword);

// The number of hexadecimal digits of a digest of ALGO (0 for none).
size_t digest_hex_length(Digest_algo algo);

// Loads the library unless that was done. True when digests can be
// computed; otherwise false with *WHY (when not null) set to the loader's
// account of the failure.
bool digest_load(std::string *why = nullptr);

// The digest of ALGO of the whole content of the open file FD, read from
// its start with pread (its offset is not used), as lowercase hexadecimal
// digits into *HEX. 0; or -1 with errno from the read, or with errno
// ENOSYS when the library is unavailable.
int digest_fd(int fd, Digest_algo algo, std::string *hex);

} // namespace qs

#endif
