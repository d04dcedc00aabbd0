// Preloaded into the tool by bench/run.py. At exit it writes, one line, to the file named by
// SIGHTCHECK_BENCH_RUSAGE: the process's own user and system CPU (all its threads), the same for
// the children it waited for, and its own peak RSS in KiB (VmHWM: this program's memory since its
// exec, nothing inherited). wait4() on the tool cannot tell these apart: it sums the tool and the
// children it reaped. Both variables are removed at start, so the tool's children run without
// them.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static char target[4096];

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("SIGHTCHECK_BENCH_RUSAGE");
  if (path != NULL && strlen(path) < sizeof target)
    strcpy(target, path);
  unsetenv("SIGHTCHECK_BENCH_RUSAGE");
  unsetenv("LD_PRELOAD");
}

// VmHWM from /proc/self/status, or -1.
static long peakKib(void) {
  char buffer[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0)
    return -1;
  buffer[got] = '\0';
  const char* line = strstr(buffer, "\nVmHWM:");
  return line == NULL ? -1 : strtol(line + strlen("\nVmHWM:"), NULL, 10);
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

__attribute__((destructor)) static void finish(void) {
  struct rusage self, children;
  if (target[0] == '\0' || getrusage(RUSAGE_SELF, &self) != 0 ||
      getrusage(RUSAGE_CHILDREN, &children) != 0)
    return;
  int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  dprintf(fd, "%.6f %.6f %.6f %.6f %ld\n", seconds(self.ru_utime), seconds(self.ru_stime),
          seconds(children.ru_utime), seconds(children.ru_stime), peakKib());
  close(fd);
}
