// A tiny program the packer's tests run plain and packed:
//   packed_probe report STATUS [ARGS...]  prints "pid N", each argument as "arg A" (argv[0]
//                                         included) and "env V" for $ZERLA_PROBE; exits STATUS
//   packed_probe wait-signal STATUS       prints "pid N", then waits for SIGUSR1, whose handler
//                                         makes it exit STATUS
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t signalled = 0;

static void OnSignal(int signo) {
  (void)signo;
  signalled = 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: packed_probe report|wait-signal STATUS [ARGS...]\n", stderr);
    return 2;
  }
  int status = atoi(argv[2]);
  if (strcmp(argv[1], "report") == 0) {
    printf("pid %d\n", (int)getpid());
    for (int i = 0; i < argc; ++i) printf("arg %s\n", argv[i]);
    const char* env = getenv("ZERLA_PROBE");
    printf("env %s\n", env != NULL ? env : "");
    return status;
  }
  if (strcmp(argv[1], "wait-signal") == 0) {
    // Blocked before the PID is announced, so a signal sent at once is not lost.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigaction(SIGUSR1, &action, NULL);
    printf("pid %d\n", (int)getpid());
    fflush(stdout);
    sigset_t none;
    sigemptyset(&none);
    while (!signalled) sigsuspend(&none);
    return status;
  }
  fprintf(stderr, "packed_probe: unknown mode %s\n", argv[1]);
  return 2;
}
