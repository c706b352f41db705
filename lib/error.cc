#include "error.h"

#include "locale-init.h"
#include "progname.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qs {

int exit_failure = 1;

namespace {

bool stdout_closed = false;
bool stderr_failed = false;
void (*output_hook)() = nullptr;

// Flush standard output first, so that progress lines already written stay
// ahead of the diagnostic when both streams go to one place.
void flush_stdout()
{
  if (!stdout_closed && fcntl(1, F_GETFL) >= 0)
    fflush(stdout);
}

// A line being formed: a fixed buffer that moves to the heap when a long
// message does not fit. A heap that cannot give the room leaves the line
// unbuilt (ok false); the caller then writes it piece by piece.
struct line_buffer {
  char fixed[1024];
  char *p = fixed;
  size_t len = 0;
  size_t cap = sizeof fixed;
  bool ok = true;

  line_buffer() = default;
  line_buffer(const line_buffer &) = delete;
  line_buffer &operator=(const line_buffer &) = delete;
  ~line_buffer()
  {
    if (p != fixed)
      free(p);
  }

  // Makes room for N more bytes and a terminating null byte.
  bool reserve(size_t n)
  {
    if (!ok)
      return false;
    if (len + n + 1 <= cap)
      return true;
    size_t want = cap;
    while (want < len + n + 1)
      want *= 2;
    // malloc, not xmalloc: running out of memory here must not call error()
    // again.
    char *q = static_cast<char *>(malloc(want));
    if (q == nullptr) {
      ok = false;
      return false;
    }
    memcpy(q, p, len);
    if (p != fixed)
      free(p);
    p = q;
    cap = want;
    return true;
  }

  void add(const char *s)
  {
    size_t n = strlen(s);
    if (reserve(n)) {
      memcpy(p + len, s, n);
      len += n;
    }
  }
};

// Writes all N bytes of BUF to standard error, going on after an
// interruption, a short write, or a descriptor that would block. A failure
// is remembered for the exit-time closing of standard error.
void write_stderr(const char *buf, size_t n)
{
  while (n > 0) {
    ssize_t w = write(2, buf, n);
    if (w > 0) {
      buf += w;
      n -= w;
      continue;
    }
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared descriptor non-blocking; wait for room.
      struct pollfd pfd = {2, POLLOUT, 0};
      if (poll(&pfd, 1, -1) >= 0 || errno == EINTR)
        continue;
    }
    stderr_failed = true;
    return;
  }
}

} // namespace

void set_output_hook(void (*hook)())
{
  output_hook = hook;
}

void output_begins()
{
  if (output_hook != nullptr)
    output_hook();
}

void error_stdout_closed()
{
  stdout_closed = true;
}

bool error_write_failed()
{
  return stderr_failed;
}

const char *error_text(int errnum)
{
  static char buf[256];
  char tmp[256];
  locale_ensure();
  const char *s = strerror_r(errnum, tmp, sizeof tmp);
  if (s == nullptr || *s == '\0')
    snprintf(buf, sizeof buf, "Unknown error %d", errnum);
  else
    snprintf(buf, sizeof buf, "%s", s);
  return buf;
}

void error(int status, int errnum, const char *format, ...)
{
  locale_ensure();
  output_begins();
  flush_stdout();

  // The whole line goes out in one write, so that the lines of programs
  // run in parallel onto one standard error (make -j) never cut into each
  // other.
  const char *name = program_name != nullptr ? program_name : "qinstall";
  line_buffer line;
  line.add(name);
  line.add(": ");
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line.p + line.len, line.cap - line.len, format, args);
  va_end(args);
  if (n < 0) {
    line.ok = false;
  } else if (line.len + n < line.cap) {
    line.len += n;
  } else if (line.reserve(n)) {
    // Too long for the fixed buffer: once more into the bigger one.
    va_start(args, format);
    vsnprintf(line.p + line.len, line.cap - line.len, format, args);
    va_end(args);
    line.len += n;
  }
  if (errnum != 0) {
    line.add(": ");
    line.add(error_text(errnum));
  }
  line.add("\n");

  // Anything the stream holds goes first.
  fflush(stderr);
  if (line.ok) {
    write_stderr(line.p, line.len);
  } else {
    // No memory for a long line: it still goes out whole, in pieces.
    fprintf(stderr, "%s: ", name);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    if (errnum != 0)
      fprintf(stderr, ": %s", error_text(errnum));
    putc('\n', stderr);
    fflush(stderr);
  }

  if (status != 0)
    exit(status);
}

} // namespace qs
