// peak_rss: runs a program and prints its peak resident memory in KB.
//   peak_rss PROGRAM [ARGS...]   (the environment is passed on)
// A child's peak as wait4 reports it is at least that of the process it was
// started from (the memory it shared until exec is counted). The benchmarks
// are larger than the programs they measure, so they ask this small static
// program to start the program instead: its own peak is a few hundred KB.
// The program's standard output goes to /dev/null; its exit status is
// printed after the figure.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peak_rss PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) return 1;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  printf("%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
