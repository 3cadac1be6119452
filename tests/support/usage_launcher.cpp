// Runs a program and writes what it used to a file: "cpu-seconds
// peak-resident-KiB signal". A child's peak as wait4 reports it starts from the
// memory of the process that spawned it (the kernel keeps the old address
// space's peak at exec), so a test process holding a large movie would
// measure itself; this small process spawns the program instead.
//
//   usage_launcher USAGE-FILE PROGRAM ARGS...
//
// Exits with the program's exit status, or 128 + the signal that ended it.
#include <cerrno>
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 125;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) return 125;
    std::fprintf(out, "%.6f %ld %d\n", seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (std::fclose(out) != 0) return 125;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
