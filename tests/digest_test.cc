/*
 * Checks digest_fd against fixed SHA-256 and SHA-512 values, using small files written in the
 * test's own directory, and then its failure report. digest_load has to succeed first, since the
 * digests depend on libcrypto.
 */
#include "digest.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qs::test {
namespace {

using Digest = TestDir;

// Known digests of "abc" and of nothing, read whole from the start whatever
// the descriptor's offset.
TEST_F(Digest, KnownValues)
{
  std::string why;
  // A machine without a loadable libcrypto skips the test instead of failing it.
  if (!digest_load(&why))
    GTEST_SKIP() << "libcrypto cannot be loaded: " << why;
  write_file(path("abc"), "abc");
  write_file(path("empty"), "");
  int fd = open(path("abc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char c;
  // Moves the offset to 1, so a digest taken from the current position would cover only "bc" and
  // not match.
  ASSERT_EQ(read(fd, &c, 1), 1);
  std::string hex;
  ASSERT_EQ(digest_fd(fd, Digest_algo::sha256, &hex), 0);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(digest_fd(fd, Digest_algo::sha512, &hex), 0);
  EXPECT_EQ(hex, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  close(fd);
  fd = open(path("empty").c_str(), O_RDONLY);
  ASSERT_EQ(digest_fd(fd, Digest_algo::sha256, &hex), 0);
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  close(fd);

  // A descriptor that cannot be read.
  fd = open(path("abc").c_str(), O_WRONLY);
  // The descriptor is open for writing only, so reading it fails with EBADF.
  EXPECT_EQ(digest_fd(fd, Digest_algo::sha256, &hex), -1);
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

} // namespace
} // namespace qs::test
