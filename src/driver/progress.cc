#include "progress.h"

#include "cleanup-signals.h"
#include "error.h"
#include "full-write.h"
#include "system.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qs {

namespace {

struct Progress {
  bool active = false;
  bool shown = false; // the line is on the terminal now
  uintmax_t total = 0;
  uintmax_t done = 0;
  uintmax_t bytes = 0;
  const char *name = nullptr;
  struct timespec last_draw {}; // zero: never drawn
  Progress_report report{};     // a worker's: where its calls go
  uintmax_t unreported = 0;     // bytes not yet handed to report.bytes
};

Progress progress;

// The escape that erases from the cursor to the end of the line.
constexpr char erase_rest[] = "\033[K";

// At least a tenth of a second since the last drawing.
bool draw_due()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  int64_t since = (now.tv_sec - progress.last_draw.tv_sec) * INT64_C(1000000000) +
                  (now.tv_nsec - progress.last_draw.tv_nsec);
  if (progress.last_draw.tv_sec != 0 && since < 100000000)
    return false;
  progress.last_draw = now;
  return true;
}

void draw()
{
  if (!draw_due())
    return;
  unsigned width = 80;
  struct winsize ws;
  if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    width = ws.ws_col;
  // The last column stays free: a terminal may wrap on it.
  char text[1024];
  progress_format(progress.done, progress.total, progress.bytes,
                  progress.name != nullptr ? progress.name : "", width - 1, text, sizeof text);
  char line[sizeof text + sizeof erase_rest + 1];
  int n = snprintf(line, sizeof line, "\r%s%s", text, erase_rest);
  if (n > 0)
    full_write(2, line, static_cast<size_t>(n));
  progress.shown = true;
  cleanup_erase_line(true);
}

// The human form of N bytes: "512 B", "1.5 KiB", "20.0 GiB".
void format_bytes(uintmax_t n, char *out, size_t size)
{
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) {
    snprintf(out, size, "%ju %s", n, units[0]);
    return;
  }
  double v = static_cast<double>(n);
  unsigned u = 0;
  while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
    v /= 1024;
    u++;
  }
  snprintf(out, size, "%.1f %s", v, units[u]);
}

void at_exit()
{
  progress_clear();
}

} // namespace

void progress_format(uintmax_t done, uintmax_t total, uintmax_t bytes, const char *name,
                     unsigned width, char *out, unsigned out_size)
{
  char amount[32];
  format_bytes(bytes, amount, sizeof amount);
  char head[128];
  if (total != 0)
    snprintf(head, sizeof head, _("%ju/%ju files, %s written: "), done, total, amount);
  else
    snprintf(head, sizeof head, _("%ju files, %s written: "), done, amount);
  size_t limit = std::min<size_t>(width, out_size - 1);
  size_t head_len = std::min(strlen(head), limit);
  memcpy(out, head, head_len);
  size_t room = limit - head_len;
  size_t name_len = strlen(name);
  const char *shown = name;
  if (name_len > room) {
    // The end of the name tells most: it keeps that, after "...", without
    // cutting into a character.
    static const char dots[] = "...";
    size_t keep = room > 3 ? room - 3 : 0;
    shown = name + name_len - keep;
    while (*shown != '\0' && (static_cast<unsigned char>(*shown) & 0xC0) == 0x80)
      shown++;
    size_t d = std::min<size_t>(3, room);
    memcpy(out + head_len, dots, d);
    head_len += d;
  }
  size_t shown_len = std::min(strlen(shown), limit - head_len);
  memcpy(out + head_len, shown, shown_len);
  out[head_len + shown_len] = '\0';
}

bool progress_active()
{
  return progress.active;
}

void progress_report_to(const Progress_report &r)
{
  progress.report = r;
  progress.shown = false;
  cleanup_erase_line(false);
  progress.unreported = 0;
  progress.last_draw = {};
  set_output_hook(nullptr);
}

bool progress_start(uintmax_t total)
{
  if (!isatty(2))
    return false;
  progress.active = true;
  progress.total = total;
  set_output_hook(progress_clear);
  // A signal that ends the run erases the line too.
  cleanup_signals_install();
  atexit(at_exit);
  return true;
}

void progress_file(const char *name)
{
  if (!progress.active)
    return;
  if (progress.report.file != nullptr) {
    progress.report.file(name);
    return;
  }
  progress.name = name;
  draw();
}

void progress_bytes(uintmax_t n)
{
  if (!progress.active)
    return;
  if (progress.report.bytes != nullptr) {
    progress.unreported += n;
    if (draw_due()) {
      progress.report.bytes(progress.unreported);
      progress.unreported = 0;
    }
    return;
  }
  progress.bytes += n;
  draw();
}

void progress_done()
{
  if (!progress.active)
    return;
  if (progress.report.done != nullptr) {
    if (progress.unreported != 0)
      progress.report.bytes(progress.unreported);
    progress.unreported = 0;
    progress.report.done();
    return;
  }
  progress.done++;
  draw();
  progress.name = nullptr;
}

void progress_clear()
{
  if (!progress.shown)
    return;
  static const char clear[] = "\r\033[K";
  full_write(2, clear, sizeof clear - 1);
  progress.shown = false;
  cleanup_erase_line(false);
}

} // namespace qs
