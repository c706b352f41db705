// --jobs: the pairs of --pairs-from installed by worker processes at the
// same time. The first process reads the list once and deals each pair to a
// worker chosen by the pair's destination (its directory's canonical name
// and its last component), so that the pairs that name one destination,
// however spelled, reach one worker in list order. A pair that depends on
// earlier pairs dealt to other workers (it reads what they write, or
// writes what they read, or one names a directory that leads to the
// other's name) is dealt once those workers have done them, so that it
// finds what a run without --jobs leaves it. Each worker runs the per-pair
// code of a run without --jobs, with the run's settings and its
// own process-wide state (quoting slots, working directory, the set of
// destinations it created, its signal slots, its queue of record entries).
// Under --all-or-nothing the workers only stage: they hand what they staged
// to the first process, which commits it in list order with the ledger, or
// abandons all of it; a pair there is done once staged, so that a pair that
// waits for it finds its file not yet at its name, as without --jobs.
//
// With the status line of --progress the workers never draw: they report
// the files they begin and finish and the bytes they write over their
// channel, and their standard output and standard error are pipes, whose
// lines the first process writes out whole after clearing the line.
#ifndef QS_JOBS_H
#define QS_JOBS_H

#include "install.h"
#include "replace.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace qs {

// Installs the pair FROM, TO as a run without --jobs would (TO may be
// changed while it works, and is restored). False after reporting.
using Pair_install = bool (*)(const char *from, char *to, const Install_settings &s);

// The number of jobs of --jobs=ARG (null: the number of online CPUs): a
// decimal number of at least 1 (a larger number than fits is as good as the
// largest). Otherwise fatal ("invalid number of jobs %s"), with the try-help
// line.
unsigned long jobs_arg(const char *arg);

// The directories that job_of has resolved, by the text they were given as:
// at most a few thousand (then it starts anew), so the memory stays bounded
// whatever the list.
struct Dir_cache {
  struct Dir {
    std::string name; // the canonical name
    // A hash of each leading part of NAME ("/a", "/a/b", ...), NAME last;
    // none for "/".
    std::vector<uint64_t> parts;
  };
  std::unordered_map<std::string, Dir> canonical;
  // The parts of the directories taken in since Jobs last looked, and
  // whether it has started anew since.
  std::vector<uint64_t> new_parts;
  bool cleared = false;
};

// Which of N workers gets the pairs whose destination is TO: the same for
// every spelling of one directory (".", "//", "..", symbolic links resolved
// as far as the directory exists, the rest of the name taken as written).
size_t job_of(const std::string &to, size_t n, Dir_cache *cache);

class Jobs {
public:
  // Up to JOBS workers (at most cleanup_max_workers), started as pairs come
  // for them, for the run S, each installing its pairs with INSTALL. Under
  // --record each worker gets a descriptor of the record of its own, opened
  // here ("cannot open record %s" is fatal).
  Jobs(unsigned long jobs, const Install_settings &s, Pair_install install);
  Jobs(const Jobs &) = delete;
  Jobs &operator=(const Jobs &) = delete;
  ~Jobs();

  // Hands the PAIR-th pair FROM, TO to its worker; first, when it depends
  // on pairs that other workers may not have done yet, waits until they
  // have. False when the run cannot go on: a worker could not be started
  // or has ended early (after reporting); the caller then stops reading
  // the list and calls finish.
  bool deal(uintmax_t pair, const std::string &from, const std::string &to);

  // The end of the list (OK: the list itself was read without a failure).
  // Waits for every worker; under --all-or-nothing commits what they
  // staged, in list order, when every pair succeeded (and OK), otherwise
  // has it removed. Whether every pair and every worker succeeded; a worker
  // that ended abnormally is reported.
  bool finish(bool ok);

private:
  struct Worker {
    pid_t pid = 0;
    int sock = -1;      // the first process's end of the worker's channel
    int record_fd = -1; // the worker's descriptor of the record, or -1
    std::string out;    // what waits to be sent to the worker
    bool gone = false;  // its channel failed: it ended early
    // With the status line only:
    int pipe_fd[2] = {-1, -1}; // the read ends of its standard output and error
    std::string lines[2];      // what came through them, not yet written out
    std::string got;           // what came over its channel, not yet taken
    std::string current;       // the destination it works on
    bool channel_ended = false;
    bool answering = false; // it has begun its answer to 'E'
    // The pairs dealt to it that it may not have done yet, oldest first:
    // groups of them, each but the last closed by an 'S' still to be
    // answered (MARKS: the sizes of those groups; OPEN: of the last).
    struct Flight {
      uint64_t to, to_dir, from, from_dir;
    };
    std::deque<Flight> flights;
    std::deque<size_t> marks;
    size_t open = 0;
  };

  bool start(size_t k);
  bool send_out(size_t k, bool wait);
  void close_group(Worker &w);
  void retire(Worker &w);
  bool await(size_t k, size_t at_most);
  bool settle(int who);
  void relay(int sock);
  void take_reports(Worker &w);
  bool relaying_any(bool pipes) const;
  [[noreturn]] void worker_main(int sock, int record_fd);
  bool collect_staged(std::vector<std::pair<uintmax_t, Ledger_item>> *items);
  bool ask_all(char request, char answer);
  void tell_all(char verdict);
  bool wait_all();

  const Install_settings &s_;
  Pair_install install_;
  std::vector<Worker> workers_;
  Dir_cache dirs_;
  // The names of the pairs in flight.
  struct In_flight;
  std::unique_ptr<In_flight> flying_;
  bool failed_ = false; // the run cannot go on
  bool relaying_;       // the status line is shown: the workers report to it
};

} // namespace qs

#endif
