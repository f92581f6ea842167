// Runs one command and reports its wall time and peak memory:
//   program_bench NAME RECORDS OUTPUT COMMAND [ARG]...
// Standard output of the command goes to OUTPUT. Prints "NAME RECORDS
// seconds peak-kilobytes", like recman_bench.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fputs("usage: program_bench NAME RECORDS OUTPUT COMMAND [ARG]...\n", stderr);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) std::_Exit(126);
    execv(argv[4], argv + 4);
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "program_bench: %s ended with status %d\n", argv[4], WEXITSTATUS(status));
    return 2;
  }
  std::printf("%-6s %9s %10.3f %10ld\n", argv[1], argv[2], seconds, usage.ru_maxrss);
  return 0;
}
