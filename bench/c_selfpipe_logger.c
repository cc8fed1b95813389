/* Reference for the benchmark: siglog's own design (a handler that writes
 * one byte into a pipe, a loop that reads it and logs) in plain C, without
 * C++. It writes the same log. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static int relay = -1;

static void on_signal(int signo)
{
    const int saved = errno;
    const char byte = (char)signo;
    if (write(relay, &byte, 1) != 1) {
        /* a full pipe drops the byte: the handler never waits */
    }
    errno = saved;
}

int main(void)
{
    FILE *log = fopen("/tmp/mylog.txt", "a");
    int fds[2];
    if (log == NULL || pipe(fds) != 0) {
        return 1;
    }
    (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
    relay = fds[1];
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, NULL) != 0 || sigaction(SIGUSR2, &action, NULL) != 0) {
        return 1;
    }
    for (;;) {
        signed char byte = 0;
        if (read(fds[0], &byte, 1) == 1) {
            (void)fprintf(log, "Received signal %d\n", byte);
            (void)fflush(log);
        }
    }
}
