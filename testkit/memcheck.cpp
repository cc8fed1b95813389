/*
 * Runs the service under valgrind and gathers what a test needs to judge the run. Signals are sent
 * one at a time, each waiting for its log line, and the first failure ends the loop but not the
 * collection of results.
 */
#include "memcheck.hpp"

#include "drive.hpp"
#include "log_watch.hpp"

namespace siglog_test {

StartOptions under_memcheck(const std::vector<std::string> &options)
{
    StartOptions start;
    start.wrapper = {"valgrind", "--tool=memcheck"};
    start.wrapper.insert(start.wrapper.end(), options.begin(), options.end());
    // valgrind runs inside the private /tmp, so it writes its report there.
    start.wrapper.emplace_back("--log-file=/tmp/memcheck.out");
    // Ends valgrind's own options; what follows is the program to run.
    start.wrapper.emplace_back("--");
    start.wrapper_forks = false;
    start.wait_ready = false;
    return start;
}

std::string memcheck_report(const Sandbox &box)
{
    return read_file(box.bound_dir() + "/memcheck.out");
}

MemcheckRun run_under_memcheck(long deliveries, const std::vector<std::string> &options)
{
    MemcheckRun run;
    Sandbox box;
    const LogWatch watch(box.bound_dir());
    Service svc(box, under_memcheck(options));
    run.ready = svc.wait_idle(kMemcheckTimeout);
    while (run.ready && run.delivered < deliveries) {
        const int signo = alternating_signal(run.delivered);
        // Extended before sending, because its new length is the log size to wait for. After a
        // failed trip it holds one line more than delivered counts.
        run.expected += line_for(signo);
        if (!send_and_wait_for_line(svc, watch, signo, run.expected.size())) {
            break;
        }
        ++run.delivered;
    }
    if (run.ready) {
        run.idle_after = svc.wait_idle();
    }
    run.status = svc.terminate(kMemcheckTimeout);
    // Read after terminate(), since valgrind writes its summary as the process ends.
    run.report = memcheck_report(box);
    run.output = "stdout:\n" + read_file(box.out_path()) + "stderr:\n" + read_file(box.err_path());
    run.log = box.log();
    return run;
}

}  // namespace siglog_test
