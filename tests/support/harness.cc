/*
 * Starts the binary under test as a child process and gathers its output and exit status for the
 * tests. A run first builds the environment and the argument vector, putting a wrapper or setpriv
 * in front when needed, then forks, feeds standard input, drains both output pipes and reaps the
 * child. Wrapped and unprivileged runs find the binary through PATH in a directory that is made
 * once per argv[0] and shared by later runs. Other helpers search /proc for a stopped child and
 * run shell commands, polling a tmux pane until some text appears.
 */
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace qs::test {

const char *qinstall_path()
{
  return QINSTALL_PATH;
}

namespace {

// A directory holding a symlink named ARGV0 to the binary, so that setpriv
// can find it along PATH and the program still sees a plain argv[0].
std::map<std::string, std::string> dirs;

// Makes the directory on the first request for ARGV0 and returns the remembered one afterwards. An
// empty string means that the directory or the link could not be made, and nothing is remembered
// then.
std::string bin_dir_for(const std::string &argv0)
{
  auto it = dirs.find(argv0);
  if (it != dirs.end())
    return it->second;
  std::string pattern = temp_root() + "/qs-bin-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> templ(pattern.begin(), pattern.end());
  templ.push_back('\0');
  if (mkdtemp(templ.data()) == nullptr)
    return "";
  // mkdtemp creates the directory with mode 0700; uid 65534 must be able to search it to reach the
  // link.
  chmod(templ.data(), 0755);
  std::string link = std::string(templ.data()) + "/" + argv0;
  if (symlink(QINSTALL_PATH, link.c_str()) != 0)
    return "";
  // The map is empty only before the first entry is stored, so the clean-up is registered once and
  // covers later entries too. It unlinks before rmdir, which refuses a directory that still has
  // entries.
  if (dirs.empty())
    atexit([] {
      for (const auto &[name, dir] : dirs) {
        unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
      }
    });
  dirs[argv0] = templ.data();
  return templ.data();
}

// Collects the variables in a map, so that each name occurs once and a later setting replaces an
// earlier one. OPTS.env comes last and can therefore override even LC_ALL or bring back a variable
// erased here.
std::vector<std::string> build_env(const RunOptions &opts)
{
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq)
      env[std::string(*e, eq - *e)] = eq + 1;
  }
  for (const char *v : {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX", "POSIXLY_CORRECT", "LANG",
                        "LANGUAGE", "LC_MESSAGES", "LC_CTYPE"})
    env.erase(v);
  env["LC_ALL"] = "C";
  for (const auto &[k, v] : opts.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto &[k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

} // namespace

// Compares each process's working directory with DIR as text, so DIR must be spelled as the kernel
// reports it, absolute and without symlinks. Processes that vanish or deny access during the scan
// are skipped; of several matches the last one read wins.
int stopped_qinstall_in(const std::string &dir)
{
  int found = -1;
  if (DIR *d = opendir("/proc")) {
    while (struct dirent *e = readdir(d)) {
      if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
        continue;
      std::string base = std::string("/proc/") + e->d_name;
      char cwd[4096];
      ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (n < 0 || std::string(cwd, n) != dir)
        continue;
      FILE *f = fopen((base + "/stat").c_str(), "r");
      if (f == nullptr)
        continue;
      char line[512] = "";
      if (fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
      fclose(f);
      // "pid (comm) state ..."
      const char *close_paren = strrchr(line, ')');
      // The state letter stands two places after the last parenthesis: in "123 (qinstall) T 1"
      // close_paren[2] is 'T', stopped; 't' is a tracing stop.
      if (strstr(line, "(qinstall)") != nullptr && close_paren != nullptr &&
          (close_paren[2] == 't' || close_paren[2] == 'T'))
        found = atoi(e->d_name);
    }
    closedir(d);
  }
  return found;
}

RunResult run(const std::vector<std::string> &args, const RunOptions &opts)
{
  RunResult r;
  std::vector<std::string> argv_s;
  std::string exe = QINSTALL_PATH;
  std::vector<std::string> env_s = build_env(opts);

  std::vector<std::string> wrapper = opts.wrapper;
  // The environment's wrapper reaches the program through PATH under its
  // plain argv[0]; a run that tests another argv[0] goes without it.
  if (wrapper.empty() && opts.argv0.find('/') == std::string::npos) {
    if (const char *w = getenv("QS_TEST_WRAPPER"); w && *w) {
      std::string word;
      // The terminating null counts as a separator too, so the last word is stored before the loop
      // ends. Repeated spaces give no empty words: "valgrind  -q" becomes "valgrind" and "-q".
      for (const char *p = w;; p++) {
        if (*p == ' ' || *p == '\0') {
          if (!word.empty())
            wrapper.push_back(word);
          word.clear();
          if (*p == '\0')
            break;
        } else {
          word += *p;
        }
      }
    }
  }

  // The vector is built from the back to the front and ends up as env, the setpriv words if
  // privileges are dropped, the wrapper, argv0, then ARGS. execve does not search PATH, so env is
  // started by its absolute name and finds the next command itself.
  if (!wrapper.empty()) {
    std::string bindir = bin_dir_for(opts.argv0);
    for (auto &e : env_s)
      if (e.rfind("PATH=", 0) == 0)
        e = "PATH=" + bindir + ":" + e.substr(5);
    argv_s = wrapper;
    if (opts.as_nobody && geteuid() == 0)
      argv_s.insert(argv_s.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    argv_s.insert(argv_s.begin(), "env");
    argv_s.push_back(opts.argv0);
    exe = "/usr/bin/env";
  } else if (opts.as_nobody && geteuid() == 0) {
    std::string bindir = bin_dir_for(opts.argv0);
    argv_s = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", opts.argv0};
    exe = "/usr/bin/setpriv";
    for (auto &e : env_s)
      if (e.rfind("PATH=", 0) == 0)
        e = "PATH=" + bindir + ":" + e.substr(5);
  } else {
    argv_s = {opts.argv0};
  }
  argv_s.insert(argv_s.end(), args.begin(), args.end());

  // These arrays point into the strings of argv_s and env_s, which must not change from here until
  // execve.
  std::vector<char *> argv;
  for (auto &a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the spare pipe ends out of the new program; dup2 clears the flag on the
  // copies at 0, 1 and 2. A child that inherited the write end of its own input would never see
  // end of file.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return r;
  }

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return r;
  }
  // The child leaves through _exit, so the exit handler that removes the link directories does not
  // run in it. Status 126 means failed set-up, 127 a failed execve.
  if (pid == 0) {
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
      _exit(126);
    umask(opts.umask);
    // An ignored signal stays ignored across execve, so both dispositions are set explicitly. With
    // SIGPIPE ignored, writing to the broken pipe fails with EPIPE instead of killing the program.
    signal(SIGPIPE, opts.out == Stdout::broken_pipe ? SIG_IGN : SIG_DFL);
    signal(SIGCHLD, opts.ignore_sigchld ? SIG_IGN : SIG_DFL);
    if (opts.stdin_closed)
      close(0);
    else
      dup2(in_pipe[0], 0);
    switch (opts.out) {
    case Stdout::pipe:
      dup2(out_pipe[1], 1);
      break;
    case Stdout::dev_full: {
      int fd = open("/dev/full", O_WRONLY);
      dup2(fd, 1);
      close(fd);
      break;
    }
    case Stdout::closed:
      close(1);
      break;
    case Stdout::broken_pipe: {
      int p[2];
      if (pipe(p) != 0)
        _exit(126);
      // With its only read end closed, the pipe fails on the first write.
      close(p[0]);
      dup2(p[1], 1);
      close(p[1]);
      break;
    }
    }
    dup2(err_pipe[1], 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  // The parent must drop its copies of the write ends, or the reads below would never reach end of
  // file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!opts.stdin_data.empty()) {
    ssize_t ignored = write(in_pipe[1], opts.stdin_data.data(), opts.stdin_data.size());
    (void)ignored;
  }
  close(in_pipe[1]);

  // Both pipes are drained together; reading one to its end first could block for ever while the
  // child waits for room in the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *bufs[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe is no longer reported.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    continue;
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

// DIR is put between single quotes and so must not contain one. The command's exit status is
// dropped, and a failed popen gives an empty string.
std::string output_of(const std::string &dir, const std::string &command)
{
  std::string cmd = "cd '" + dir + "' && " + command + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    out = read_rest(p);
    pclose(p);
  }
  return out;
}

// TMUX is joined directly to the subcommand, so it must end in a space. After 100 tries with 50 ms
// pauses the last screen is returned even without WANT, so callers still have to check it.
std::string tmux_screen_showing(const std::string &dir, const std::string &tmux,
                                const std::string &want)
{
  std::string screen;
  for (int i = 0; i < 100; i++) {
    screen = output_of(dir, tmux + "capture-pane -p");
    if (screen.find(want) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return screen;
}

} // namespace qs::test
