/* qsbench: a whole-process timer that runs several commands in strict
   alternation (A B C A B C ...), so slow drift of the machine (page cache,
   write-back, frequency) falls on all of them alike.

   Usage: qsbench [-t TITLE] [-r RUNS] [-w WARMUPS] [-n COUNT] [-i ITEMS]
                  [-m] [-o SUMMARY] [-s DIR] [-p PREP] -- COMMAND...
   COMMAND is  @NAME[*REPEAT][=TIME[,RSS]] ARG... [+ ARG...]...
   The first COMMAND is the subject; the others are references.  One run of a
   command executes its steps (separated by "+") COUNT times (REPEAT times
   for a command that gives it) one after another, with "%i" in any argument
   replaced by the repetition's index (0 to COUNT-1); every process must
   exit with status 0, or qsbench stops
   with status 1.  Each run is timed with CLOCK_MONOTONIC around
   posix_spawn and wait4, which also gives the process's peak resident size.
   WARMUPS untimed rounds (default 1) fill the caches first.  With -s DIR,
   the file system of DIR is synced (syncfs) after every run, untimed, so
   that no run waits for the write-back of another's data.  With -p PREP,
   the shell command PREP ("%n" in it standing for the command's name) runs
   after every run of every command but its last (whose result stays to be
   checked), untimed and before the sync of -s, so that each run starts
   from what PREP leaves.

   The table shows per command the median and minimum time of a run, the
   median absolute deviation in percent, the time per item (a run's time
   divided by ITEMS, default COUNT; shown when that is above 1), with -m the
   median of the runs' peak resident sizes, the command's median against the
   first reference's, and the subject's median against each reference's.  A reference given
   =TIME (and ,RSS) is a target: the subject's ratio should not exceed it;
   the verdict is printed and, with -o, appended to SUMMARY.  */

#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command {
  const char *name;
  long count;                     /* repetitions per run */
  double time_target, rss_target; /* 0 when not a target */
  int nsteps;
  char ***tmpl;  /* [step] -> NULL-terminated templates */
  char ****argv; /* [index][step] -> argv */
  double *times; /* ns per run */
  double *rss;   /* KiB per run (peak of its processes) */
  double median, min, mad, rss_median;
};

static void __attribute__((noreturn)) die(const char *msg, const char *arg)
{
  fprintf(stderr, "qsbench: %s%s\n", msg, arg ? arg : "");
  exit(1);
}

static void *xmalloc(size_t n)
{
  void *p = malloc(n ? n : 1);
  if (!p)
    die("memory exhausted", NULL);
  return p;
}

static char *substitute(const char *tmpl, long index)
{
  const char *at = strstr(tmpl, "%i");
  if (!at)
    return (char *)tmpl;
  char num[24];
  int len = snprintf(num, sizeof num, "%ld", index);
  size_t rest = strlen(at + 2);
  char *out = xmalloc((size_t)(at - tmpl) + (size_t)len + rest + 1);
  memcpy(out, tmpl, (size_t)(at - tmpl));
  memcpy(out + (at - tmpl), num, (size_t)len);
  memcpy(out + (at - tmpl) + len, at + 2, rest + 1);
  return substitute(out, index);
}

/* The program to run: a name with a slash as it is, otherwise the first
   executable along PATH, looked up once so the timed runs do no search.  */
static char *resolve(const char *prog)
{
  if (strchr(prog, '/'))
    return (char *)prog;
  const char *path = getenv("PATH");
  if (!path)
    path = "/usr/bin:/bin";
  while (*path) {
    size_t len = strcspn(path, ":");
    char *cand = xmalloc(len + strlen(prog) + 2);
    sprintf(cand, "%.*s/%s", (int)len, path, prog);
    if (access(cand, X_OK) == 0)
      return cand;
    free(cand);
    path += len + (path[len] == ':');
  }
  die("program not found: ", prog);
}

/* Runs the shell command PREP with "%n" replaced by NAME; it must succeed. */
static void prepare(const char *prep, const char *name)
{
  char cmd[8192];
  size_t n = 0;
  for (const char *p = prep; *p && n + strlen(name) + 2 < sizeof cmd; p++) {
    if (p[0] == '%' && p[1] == 'n') {
      strcpy(cmd + n, name);
      n += strlen(name);
      p++;
    } else {
      cmd[n++] = *p;
    }
  }
  cmd[n] = '\0';
  char *argv[] = {"/bin/sh", "-c", cmd, NULL};
  pid_t pid;
  int status;
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the preparation failed: ", cmd);
}

static double now_ns(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* One run of C: COUNT repetitions of its steps.  Returns the elapsed time in
   ns and stores the largest peak resident size (KiB) in *RSS.  */
static double run_once(const struct command *c, long count, double *rss)
{
  long peak = 0;
  double t0 = now_ns();
  for (long i = 0; i < count; i++)
    for (int s = 0; s < c->nsteps; s++) {
      char **argv = c->argv[i][s];
      pid_t pid;
      int err = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
      if (err) {
        errno = err;
        perror(argv[0]);
        die("cannot start a process of ", c->name);
      }
      int status;
      struct rusage ru;
      while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR)
          die("wait4 failed for ", c->name);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "qsbench: %s failed (%s %d):", c->name,
                WIFEXITED(status) ? "exit status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        for (char **a = argv; *a; a++)
          fprintf(stderr, " %s", *a);
        fputc('\n', stderr);
        exit(1);
      }
      if (ru.ru_maxrss > peak)
        peak = ru.ru_maxrss;
    }
  double t1 = now_ns();
  *rss = (double)peak;
  return t1 - t0;
}

static int cmp_double(const void *a, const void *b)
{
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median_of(const double *v, int n)
{
  double *s = xmalloc(sizeof *s * (size_t)n);
  memcpy(s, v, sizeof *s * (size_t)n);
  qsort(s, (size_t)n, sizeof *s, cmp_double);
  double m = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  free(s);
  return m;
}

static const char *fmt_time(double ns, char *buf, size_t size)
{
  if (ns < 1e4)
    snprintf(buf, size, "%.0f ns", ns);
  else if (ns < 1e7)
    snprintf(buf, size, "%.1f us", ns / 1e3);
  else if (ns < 1e10)
    snprintf(buf, size, "%.1f ms", ns / 1e6);
  else
    snprintf(buf, size, "%.2f s", ns / 1e9);
  return buf;
}

int main(int argc, char **argv)
{
  const char *title = "benchmark", *summary = NULL;
  long runs = 5, warmups = 1, count = 1, items = 0;
  int show_rss = 0, opt, sync_fd = -1;
  const char *prep = NULL;
  while ((opt = getopt(argc, argv, "+t:r:w:n:i:mo:s:p:")) != -1)
    switch (opt) {
    case 't':
      title = optarg;
      break;
    case 'r':
      runs = atol(optarg);
      break;
    case 'w':
      warmups = atol(optarg);
      break;
    case 'n':
      count = atol(optarg);
      break;
    case 'i':
      items = atol(optarg);
      break;
    case 'm':
      show_rss = 1;
      break;
    case 'o':
      summary = optarg;
      break;
    case 'p':
      prep = optarg;
      break;
    case 's':
      sync_fd = open(optarg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sync_fd < 0)
        die("cannot open", optarg);
      break;
    default:
      return 2;
    }
  if (runs < 1 || warmups < 0 || count < 1 || items < 0)
    die("invalid counts", NULL);
  if (!items)
    items = count;

  /* Split the operands into commands and steps.  */
  int ncmd = 0;
  for (int i = optind; i < argc; i++)
    ncmd += argv[i][0] == '@';
  if (ncmd < 2 || argv[optind][0] != '@')
    die("need a subject and at least one reference, each starting with @", NULL);
  struct command *cmds = xmalloc(sizeof *cmds * (size_t)ncmd);
  memset(cmds, 0, sizeof *cmds * (size_t)ncmd);
  int c = -1;
  for (int i = optind; i < argc; i++) {
    if (argv[i][0] == '@') {
      struct command *cmd = &cmds[++c];
      char *name = argv[i] + 1, *eq = strchr(name, '=');
      if (eq) {
        *eq = '\0';
        char *comma;
        cmd->time_target = strtod(eq + 1, &comma);
        if (*comma == ',')
          cmd->rss_target = strtod(comma + 1, NULL);
      }
      char *star = strchr(name, '*');
      cmd->count = count;
      if (star) {
        *star = '\0';
        cmd->count = atol(star + 1);
        if (cmd->count < 1)
          die("invalid repetition count for ", name);
      }
      cmd->name = name;
      cmd->tmpl = xmalloc(sizeof *cmd->tmpl * (size_t)argc);
      cmd->nsteps = 0;
      if (i + 1 >= argc || argv[i + 1][0] == '@' || !strcmp(argv[i + 1], "+"))
        die("empty command ", name);
      continue;
    }
    struct command *cmd = &cmds[c];
    if (!strcmp(argv[i], "+") || cmd->nsteps == 0) {
      /* Templates of a step: the operands up to the next "+" or "@".  */
      int start = strcmp(argv[i], "+") ? i : i + 1, end = start;
      while (end < argc && argv[end][0] != '@' && strcmp(argv[end], "+"))
        end++;
      if (end == start)
        die("empty step in ", cmd->name);
      char **t = xmalloc(sizeof *t * (size_t)(end - start + 1));
      for (int k = start; k < end; k++)
        t[k - start] = argv[k];
      t[end - start] = NULL;
      t[0] = resolve(t[0]);
      cmd->tmpl[cmd->nsteps++] = t;
      i = end - 1;
    }
  }

  /* Expand every argument vector before timing anything.  */
  for (c = 0; c < ncmd; c++) {
    struct command *cmd = &cmds[c];
    cmd->argv = xmalloc(sizeof *cmd->argv * (size_t)cmd->count);
    for (long i = 0; i < cmd->count; i++) {
      cmd->argv[i] = xmalloc(sizeof **cmd->argv * (size_t)cmd->nsteps);
      for (int s = 0; s < cmd->nsteps; s++) {
        int n = 0;
        while (cmd->tmpl[s][n])
          n++;
        char **a = xmalloc(sizeof *a * (size_t)(n + 1));
        for (int k = 0; k < n; k++)
          a[k] = substitute(cmd->tmpl[s][k], i);
        a[n] = NULL;
        cmd->argv[i][s] = a;
      }
    }
    cmd->times = xmalloc(sizeof *cmd->times * (size_t)runs);
    cmd->rss = xmalloc(sizeof *cmd->rss * (size_t)runs);
  }

  double dummy;
  for (long w = 0; w < warmups; w++)
    for (c = 0; c < ncmd; c++) {
      run_once(&cmds[c], cmds[c].count, &dummy);
      if (prep)
        prepare(prep, cmds[c].name);
      if (sync_fd >= 0)
        syncfs(sync_fd);
    }
  for (long r = 0; r < runs; r++)
    for (c = 0; c < ncmd; c++) {
      cmds[c].times[r] = run_once(&cmds[c], cmds[c].count, &cmds[c].rss[r]);
      if (prep && r + 1 < runs)
        prepare(prep, cmds[c].name);
      if (sync_fd >= 0)
        syncfs(sync_fd);
    }

  for (c = 0; c < ncmd; c++) {
    struct command *cmd = &cmds[c];
    cmd->median = median_of(cmd->times, (int)runs);
    cmd->min = cmd->times[0];
    double *dev = xmalloc(sizeof *dev * (size_t)runs);
    for (long r = 0; r < runs; r++) {
      if (cmd->times[r] < cmd->min)
        cmd->min = cmd->times[r];
      dev[r] =
          cmd->times[r] > cmd->median ? cmd->times[r] - cmd->median : cmd->median - cmd->times[r];
    }
    cmd->mad = median_of(dev, (int)runs);
    free(dev);
    cmd->rss_median = median_of(cmd->rss, (int)runs);
  }

  /* The table.  */
  int w = 7;
  for (c = 0; c < ncmd; c++)
    if ((int)strlen(cmds[c].name) > w)
      w = (int)strlen(cmds[c].name);
  printf("\n%s\n  %ld runs of %ld, alternating, after %ld warm-up round%s\n", title, runs, count,
         warmups, warmups == 1 ? "" : "s");
  const struct command *subj = &cmds[0], *base = &cmds[1];
  int per_item = items > 1;
  char xbase[64];
  snprintf(xbase, sizeof xbase, "x %s", base->name);
  int wx = (int)strlen(xbase) + 1 > 8 ? (int)strlen(xbase) + 1 : 8;
  printf("  %-*s %11s %11s %6s", w, "command", "median", "min", "+/-");
  if (per_item)
    printf(" %11s", "per item");
  if (show_rss)
    printf(" %10s", "max RSS");
  printf(" %*s %9s  %s\n", wx, xbase, "subj/ref", "target");
  FILE *out = summary ? fopen(summary, "a") : NULL;
  if (summary && !out)
    die("cannot open ", summary);
  for (c = 0; c < ncmd; c++) {
    const struct command *cmd = &cmds[c];
    char b1[32], b2[32], b3[32];
    printf("  %-*s %11s %11s %5.1f%%", w, cmd->name, fmt_time(cmd->median, b1, sizeof b1),
           fmt_time(cmd->min, b2, sizeof b2), cmd->median > 0 ? 100 * cmd->mad / cmd->median : 0.0);
    if (per_item)
      printf(" %11s", fmt_time(cmd->median / (double)items, b3, sizeof b3));
    if (show_rss)
      printf(" %6.1f MiB", cmd->rss_median / 1024);
    printf(" %*.2f", wx, cmd->median / base->median);
    if (c == 0) {
      printf("\n");
      continue;
    }
    double ratio = subj->median / cmd->median;
    printf(" %9.3f", ratio);
    if (cmd->time_target > 0) {
      const char *verdict = ratio <= cmd->time_target ? "ok" : "OVER";
      printf("  time <= %.2f %s", cmd->time_target, verdict);
      if (out)
        fprintf(out, "%s | %s vs %s: time %.3f (target <= %.2f) %s\n", title, subj->name, cmd->name,
                ratio, cmd->time_target, verdict);
    }
    if (cmd->rss_target > 0) {
      double rr = subj->rss_median / cmd->rss_median;
      const char *verdict = rr <= cmd->rss_target ? "ok" : "OVER";
      printf("; RSS %.2f <= %.2f %s", rr, cmd->rss_target, verdict);
      if (out)
        fprintf(out, "%s | %s vs %s: RSS %.3f (target <= %.2f) %s\n", title, subj->name, cmd->name,
                rr, cmd->rss_target, verdict);
    }
    printf("\n");
  }
  if (out && fclose(out) != 0)
    die("cannot write ", summary);
  if (fflush(stdout) != 0 || ferror(stdout))
    die("write error", NULL);
  return 0;
}
