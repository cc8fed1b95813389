/* Reference for the benchmark: the same log with no handler at all. The two
 * signals stay blocked and are read as events from a signalfd: the floor
 * for one process that handles each signal as it comes. */
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(void)
{
    FILE *log = fopen("/tmp/mylog.txt", "a");
    sigset_t user;
    sigemptyset(&user);
    sigaddset(&user, SIGUSR1);
    sigaddset(&user, SIGUSR2);
    if (log == NULL || sigprocmask(SIG_BLOCK, &user, NULL) != 0) {
        return 1;
    }
    const int events = signalfd(-1, &user, SFD_CLOEXEC);
    if (events < 0) {
        return 1;
    }
    for (;;) {
        struct signalfd_siginfo info;
        if (read(events, &info, sizeof info) == (ssize_t)sizeof info) {
            (void)fprintf(log, "Received signal %u\n", info.ssi_signo);
            (void)fflush(log);
        }
    }
}
