/*
 * Drives the install record, a text log in mtree form, and checks the two parsers for epoch times
 * and account names. Entries are queued from a path and a stat result, then either dropped by a
 * discard or appended to the file by a commit. That queue, the root and the known names are
 * process-wide state, so the record scenarios run in child processes, whose exit status, output
 * and messages the parent compares. A scenario opens the record first and registers names or ids
 * before queuing the entries they should affect.
 */
#include "record.h"

#include "progname.h"
#include "testdir.h"
#include "unprivileged.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace qs {
namespace {

using test::read_file;
using test::run_unprivileged;

struct stat status(mode_t mode, uid_t uid, gid_t gid, off_t size, time_t sec, long nsec)
{
  // Value initialisation leaves the fields that are not passed in, such as the inode and link
  // count, at zero.
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = size;
  st.st_mtim = {sec, nsec};
  return st;
}

class RecordTest : public test::TestDir {};

// The record keeps its state for the whole process, so each scenario runs
// in a process of its own; what it prints is compared here.
TEST_F(RecordTest, QueuesAndWritesEntriesOfSucceededOperands)
{
  // An id that no database knows is written as a number.
  uid_t unnamed = 3999999;
  // The expected ./usr line has uid=3999999 and no uname, which holds only while this lookup finds
  // nothing.
  ASSERT_EQ(getpwuid(unnamed), nullptr);
  // Each step returns its own code, 2 to 9, so a failing status tells which step went wrong.
  auto r = run_unprivileged(dir_, [&] {
    set_program_name("qinstall");
    if (chdir(dir_.c_str()) != 0)
      return 2;
    record_open("rec", "stage");
    // The root is relative but the last path is absolute: it reduces to stage/c under the current
    // directory and so counts as inside.
    if (!record_active() || !record_check("stage/a") || !record_check("stage") ||
        !record_check((dir_ + "/stage//b/../c").c_str()))
      return 3;
    // Refused, each with its message.
    if (record_check("other/x") || record_check("stage/../x") || record_check("stage2"))
      return 4;

    // An operand that fails records nothing.
    record_installed_file("stage/dropped", status(S_IFREG | 0644, 0, 0, 1, 1, 0));
    // With the queue dropped, the commit below succeeds and writes nothing, not even the #mtree
    // header, hence the first "[]" in the output.
    record_discard();
    if (!record_commit())
      return 5;
    printf("[%s]\n", read_file("rec").c_str());

    record_dir(".", status(S_IFDIR | 0755, 0, 0, 0, 0, 0), false); // above the root
    record_dir("stage/usr", status(S_IFDIR | 02755, unnamed, 0, 4096, 5, 5), false);
    record_installed_file("./stage/usr/a b", status(S_IFREG | 04755, 0, 0, 12, 1700000000, 5));
    if (!record_commit())
      return 6;
    // Deferred entries wait for the end.
    record_defer(true);
    record_installed_file("stage/late", status(S_IFREG | 0600, 0, 0, 0, 7, 0));
    if (!record_commit())
      return 7;
    // The commit above reported success yet left stage/late out, so this print still shows only
    // the first two entries.
    printf("[%s]\n", read_file("rec").c_str());
    record_defer(false);
    if (!record_commit())
      return 8;

    // Under --unprivileged: the operands' names, 0 where none was given
    // and for ancestors.
    record_unprivileged_ids({"builder", 0, false}, {nullptr, static_cast<unsigned long>(-1), true});
    // The 65534 ids in these statuses must not reach the record. With a name given the entry has
    // uname=builder and no uid; with no group given it has gid=0.
    record_installed_file("stage/u", status(S_IFREG | 0755, 65534, 65534, 3, 9, 0));
    record_dir("stage/anc", status(S_IFDIR | 0755, 65534, 65534, 0, 0, 0), false);
    record_dir("stage/op", status(S_IFDIR | 0750, 65534, 65534, 0, 0, 0), true);
    if (!record_commit())
      return 9;
    printf("[%s]\n", read_file("rec").c_str());
    return 0;
  });
  ASSERT_TRUE(r.dropped);
  EXPECT_EQ(r.status(), 0) << r.err;
  // Three messages prove that all three paths were refused, since || would have stopped at the
  // first one accepted.
  EXPECT_EQ(r.err, "qinstall: 'other/x' is outside the record root 'stage'\n"
                   "qinstall: 'stage/../x' is outside the record root 'stage'\n"
                   "qinstall: 'stage2' is outside the record root 'stage'\n");
  // The root prefix becomes "./", the space becomes \040, and 5 nanoseconds are padded to nine
  // digits. Directories carry no size or time.
  std::string first = "#mtree\n"
                      "./usr type=dir uid=3999999 gname=root gid=0 mode=2755\n"
                      "./usr/a\\040b type=file uname=root uid=0 gname=root gid=0 mode=4755 "
                      "size=12 time=1700000000.000000005\n";
  std::string late =
      "./late type=file uname=root uid=0 gname=root gid=0 mode=0600 size=0 time=7.000000000\n";
  std::string unpriv = "./u type=file uname=builder gid=0 mode=0755 size=3 time=9.000000000\n"
                       "./anc type=dir uid=0 gid=0 mode=0755\n"
                       "./op type=dir uname=builder gid=0 mode=0750\n";
  // The header appears once although several commits wrote entries.
  EXPECT_EQ(r.out, "[]\n[" + first + "]\n[" + first + late + unpriv + "]\n");
  EXPECT_EQ(test::mode_of(path("rec")), 0644u);
}

TEST_F(RecordTest, OpenAndWriteFailures)
{
  // The record may not grow: files may have 4096 bytes, which it has
  // already (the message fits).
  const std::string full = "#mtree\n# " + std::string(4086, 'x') + "\n";
  // The text is 7 + 2 + 4086 + 1 = 4096 bytes, exactly the limit set below, so not one more byte
  // fits.
  test::write_file(path("rec"), full, 0666);
  auto r = run_unprivileged(dir_, [&] {
    set_program_name("qinstall");
    if (chdir(dir_.c_str()) != 0)
      return 4;
    record_open("rec", nullptr);
    struct rlimit limit = {full.size(), full.size()};
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, which the
    // message reports.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 5;
    record_installed_file("/usr/bin/x", status(S_IFREG | 0755, 0, 0, 1, 1, 0));
    // The second commit must succeed because nothing is queued; an entry kept after the failure
    // would be refused again and give status 3.
    if (record_commit())
      return 2;
    // The queue is emptied either way.
    return record_commit() ? 0 : 3;
  });
  ASSERT_TRUE(r.dropped);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.err, "qinstall: cannot write record 'rec': File too large\n");
  EXPECT_EQ(read_file(path("rec")), full);

  // Mode 0555 stops an ordinary user from creating the file, but not root, so this needs the
  // unprivileged child.
  test::make_dir(path("ro"), 0555);
  r = run_unprivileged(dir_, [&] {
    set_program_name("qinstall");
    record_open((dir_ + "/ro/rec").c_str(), nullptr);
    return 0;
  });
  ASSERT_TRUE(r.dropped);
  // The callback returns 0, so status 1 shows that record_open itself ended the process.
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err, "qinstall: cannot open record '" + dir_ + "/ro/rec': Permission denied\n");
}

// The names that -o and -g resolved name those ids in the record.
TEST_F(RecordTest, KnownNamesComeFromTheOptions)
{
  auto r = run_unprivileged(dir_, [&] {
    set_program_name("qinstall");
    if (chdir(dir_.c_str()) != 0)
      return 2;
    record_open("rec", nullptr);
    record_known_names("operator-qs", 0, nullptr, 0);
    // The second call must not clear the user name set by the first. A null name registers nothing
    // for the id beside it: /y still gets gname=root.
    record_known_names(nullptr, 0, "staff-qs", 7);
    record_installed_file("/x", status(S_IFREG | 0644, 0, 7, 1, 1, 0));
    // Other ids are looked up.
    record_installed_file("/y", status(S_IFREG | 0644, 0, 0, 1, 1, 0));
    if (!record_commit())
      return 3;
    printf("%s", read_file("rec").c_str());
    return 0;
  });
  ASSERT_TRUE(r.dropped);
  EXPECT_EQ(r.status(), 0) << r.err;
  EXPECT_EQ(r.out, "#mtree\n"
                   "./x type=file uname=operator-qs uid=0 gname=staff-qs gid=7 mode=0644 size=1 "
                   "time=1.000000000\n"
                   "./y type=file uname=operator-qs uid=0 gname=root gid=0 mode=0644 size=1 "
                   "time=1.000000000\n");
}

TEST(Epoch, DecimalSecondsUpToTheLargestTime)
{
  // Starting at -1 shows that parsing "0" really stores a value.
  time_t t = -1;
  EXPECT_TRUE(parse_epoch("0", &t));
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(parse_epoch("1700000000", &t));
  EXPECT_EQ(t, 1700000000);
  // Leading zeros do not mean octal, which would give 15.
  EXPECT_TRUE(parse_epoch("0017", &t));
  EXPECT_EQ(t, 17);
  std::string max = std::to_string(std::numeric_limits<time_t>::max());
  EXPECT_TRUE(parse_epoch(max.c_str(), &t));
  EXPECT_EQ(t, std::numeric_limits<time_t>::max());
  std::string above = max;
  // The largest value ends in 7, so raising that digit gives exactly one more without a carry.
  above.back()++;
  for (const std::string &bad :
       {std::string(""), std::string("-1"), std::string("+1"), std::string(" 1"), std::string("1 "),
        std::string("1.5"), std::string("0x10"), std::string("12x"), above, max + "0"})
    EXPECT_FALSE(parse_epoch(bad.c_str(), &t)) << bad;
}

TEST(AccountNames, WellFormedForAnotherMachine)
{
  // The last name has 32 characters, the longest accepted. A dollar sign may only end a name, and
  // a digit may start one.
  for (const char *ok : {"root", "wheel", "_build", "www-data", "a.b", "MACHINE$", "1x",
                         "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(well_formed_account_name(ok)) << ok;
  // The last name has 33 characters, one too many; "$" fails because nothing comes before the
  // sign.
  for (const char *bad : {"", "-x", "$", "a$b", "a b", "a:b", "a/b", "caf\xc3\xa9", "a\n",
                          "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(well_formed_account_name(bad)) << bad;
}

} // namespace
} // namespace qs
