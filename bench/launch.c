// Runs a command and writes what wait4() reports for it (the command and every child it reaped)
// to a file: user and system CPU in seconds and the peak RSS in KiB, one line.
//
//   launch RECORD PROGRAM [ARGUMENT...]
//
// The benchmark starts both sides through this small process rather than from Python: the peak
// RSS the kernel keeps for a process includes the memory of whatever ran before its exec, and a
// child forked from the Python interpreter would start with the interpreter's. A library named by
// SIGHTCHECK_BENCH_PRELOAD is preloaded into the command alone, not into this process.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: launch RECORD PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("launch: fork");
    return 2;
  }
  if (pid == 0) {
    const char* preload = getenv("SIGHTCHECK_BENCH_PRELOAD");
    if (preload != NULL) {
      setenv("LD_PRELOAD", preload, 1);
      unsetenv("SIGHTCHECK_BENCH_PRELOAD");
    }
    execvp(argv[2], argv + 2);
    perror("launch: exec");
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("launch: wait4");
    return 2;
  }
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dprintf(fd, "%ld.%06ld %ld.%06ld %ld\n", (long)usage.ru_utime.tv_sec,
            (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
            (long)usage.ru_stime.tv_usec, usage.ru_maxrss);
    close(fd);
  }
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
