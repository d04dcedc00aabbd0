// What starting one child costs the thread that starts it, for each way a git command can be kept
// off the terminal: vfork, in the child the way under test, exec of a program that exits at once,
// then the wait, as the tool does for every git command.
//
//   spawn-cost [--rounds R] [--batch B] [--terminal] [PROGRAM]     (default: 20, 200, /bin/true)
//
// Ways: "session" (setsid, a session of its own), "group" (setpgid(0, 0), then /dev/tty opened
// and TIOCNOTTY when that succeeds) and "plain" (neither). With --terminal this process first
// leads a session of its own on a new pseudo-terminal, so that "group" has a terminal to give up.
// The ways take turns, one batch each per round. For each it prints the median and the mean of
// the time the parent spends in vfork (until the child has exec'd), in the wait (reaping it; the
// kernel frees an ended session's scheduling group there), both together, and this thread's own
// CPU (user + system) per child.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { session, group, plain, ways };
static const char* const names[ways] = {"session", "group", "plain"};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double threadCpu(void) {
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, size_t count) {
  qsort(values, count, sizeof *values, compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static double mean(const double* values, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += values[i];
  return sum / (double)count;
}

// Leads a new session whose controlling terminal is a new pseudo-terminal; 0 or -1.
static int takeTerminal(void) {
  if (setsid() < 0)
    return -1;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return -1;
  const int slave = open(ptsname(master), O_RDWR | O_CLOEXEC);
  return slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 ? -1 : 0;
}

// Options; static, so that the vfork child cannot clobber them.
static int rounds = 20;
static int batch = 200;
static int terminal = 0;
static const char* program = "/bin/true";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
      batch = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--terminal") == 0) {
      terminal = 1;
    } else if (argv[i][0] != '-') {
      program = argv[i];
    } else {
      fprintf(stderr, "usage: spawn-cost [--rounds R] [--batch B] [--terminal] [PROGRAM]\n");
      return 2;
    }
  }
  if (rounds < 1 || batch < 1) {
    fprintf(stderr, "spawn-cost: rounds and batch must be positive\n");
    return 2;
  }
  if (terminal) {
    // setsid refuses a group leader, which a shell may have made of us: run in a child.
    const pid_t leader = fork();
    if (leader < 0) {
      perror("spawn-cost: fork");
      return 1;
    }
    if (leader > 0) {
      int status;
      while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (takeTerminal() != 0) {
      perror("spawn-cost: a terminal of its own");
      return 1;
    }
  }
  const size_t count = (size_t)rounds * (size_t)batch;
  double* inFork[ways];
  double* inWait[ways];
  double* both[ways];
  double cpu[ways] = {0};
  for (int way = 0; way < ways; ++way) {
    inFork[way] = calloc(count, sizeof(double));
    inWait[way] = calloc(count, sizeof(double));
    both[way] = calloc(count, sizeof(double));
    if (inFork[way] == NULL || inWait[way] == NULL || both[way] == NULL) {
      fprintf(stderr, "spawn-cost: out of memory\n");
      return 1;
    }
  }
  char* const childArgv[] = {(char*)program, NULL};
  char* const childEnv[] = {NULL};
  size_t done = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int way = 0; way < ways; ++way) {
      const double cpuBefore = threadCpu();
      for (int i = 0; i < batch; ++i) {
        const double start = now();
        const pid_t pid = vfork();
        if (pid == 0) {
          if (way == session) {
            setsid();
          } else if (way == group) {
            setpgid(0, 0);
            const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (tty >= 0) {
              ioctl(tty, TIOCNOTTY);
              close(tty);
            }
          }
          execve(program, childArgv, childEnv);
          _exit(127);
        }
        if (pid < 0) {
          perror("spawn-cost: vfork");
          return 1;
        }
        const double forked = now();
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const double reaped = now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          fprintf(stderr, "spawn-cost: %s did not exit 0\n", program);
          return 1;
        }
        inFork[way][done + (size_t)i] = forked - start;
        inWait[way][done + (size_t)i] = reaped - forked;
        both[way][done + (size_t)i] = reaped - start;
      }
      cpu[way] += threadCpu() - cpuBefore;
    }
    done += (size_t)batch;
  }
  printf("%d rounds of %d children each, %s%s; microseconds per child, median (mean)\n", rounds,
         batch, program, terminal ? ", on a terminal" : ", without a terminal");
  printf("%-8s %18s %18s %18s %12s\n", "way", "in vfork", "in the wait", "both", "own CPU");
  for (int way = 0; way < ways; ++way) {
    const double forkMean = mean(inFork[way], count);
    const double waitMean = mean(inWait[way], count);
    const double bothMean = mean(both[way], count);
    printf("%-8s %9.1f (%6.1f) %9.1f (%6.1f) %9.1f (%6.1f) %12.1f\n", names[way],
           median(inFork[way], count), forkMean, median(inWait[way], count), waitMean,
           median(both[way], count), bothMean, cpu[way] / (double)count);
  }
  return 0;
}
