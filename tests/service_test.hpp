// GoogleTest's side of the kit: one fixture base that skips where no private
// /tmp can be made, starts services in the case's sandbox and shows what each
// of them (and any wrapper's file it is told of) wrote when the case fails,
// and the checks the cases share.
#pragma once

#include "drive.hpp"
#include "log_watch.hpp"
#include "sandbox.hpp"
#include "service_process.hpp"

#include <sys/wait.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox_unavailable().empty()) {
            GTEST_SKIP() << sandbox_unavailable();
        }
    }

    void TearDown() override
    {
        if (HasFailure()) {
            keep_output();
            show_outputs();
            show_extras();
        }
    }

    // Starts siglog in this case's sandbox (see Service). What it writes to
    // stdout and stderr is shown if the case fails, for every service the
    // case starts, also once a later one has taken over the sandbox's files.
    // Throws, as Service does, if it cannot be started.
    Service start(const StartOptions &options = {})
    {
        keep_output();
        ++started_;
        return Service(box, options);
    }

    // Sends `signo` and waits for its line; then the log must be exactly
    // `expected`, the log so far and that line. Fails at once, without
    // waiting any longer, if the line does not come.
    ::testing::AssertionResult round_trip(const Service &svc, int signo,
                                          const std::string &expected) const
    {
        if (auto line = send_and_wait_for_line(svc, watch, signo, expected.size()); !line) {
            return ::testing::AssertionFailure() << line.why();
        }
        const std::string log = box.log();
        if (log != expected) {
            return ::testing::AssertionFailure()
                   << "after signal " << signo << " the log is " << ::testing::PrintToString(log)
                   << ", not " << ::testing::PrintToString(expected);
        }
        return ::testing::AssertionSuccess();
    }

    // Nothing on stdout or stderr so far.
    ::testing::AssertionResult silent() const
    {
        const std::string out = read_file(box.out_path());
        const std::string err = read_file(box.err_path());
        if (!out.empty() || !err.empty()) {
            return ::testing::AssertionFailure() << "stdout: " << ::testing::PrintToString(out)
                                                 << ", stderr: " << ::testing::PrintToString(err);
        }
        return ::testing::AssertionSuccess();
    }

    // Shown under `title` if the case fails, read only then: what a wrapper
    // such as strace or valgrind wrote, or the output of a service started
    // apart from start().
    void show_on_failure(std::string title, std::function<std::string()> text)
    {
        extras_.emplace_back(std::move(title), std::move(text));
    }

    Sandbox box;
    LogWatch watch{box.bound_dir()};

private:
    // The output of the service started last, before the next one's start
    // truncates the sandbox's files.
    void keep_output()
    {
        if (started_ > outputs_.size()) {
            outputs_.push_back("stdout:\n" + read_file(box.out_path()) + "stderr:\n" +
                               read_file(box.err_path()));
        }
    }

    void show_outputs() const
    {
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            std::cerr << "service " << i + 1 << " of " << outputs_.size() << ", " << outputs_[i];
        }
    }

    void show_extras() const
    {
        for (const auto &[title, text] : extras_) {
            std::cerr << title << ":\n" << text() << "\n";
        }
    }

    std::size_t started_ = 0;
    std::vector<std::string> outputs_;
    std::vector<std::pair<std::string, std::function<std::string()>>> extras_;
};

template <class Param>
class ServiceTestWithParam : public ServiceTest, public ::testing::WithParamInterface<Param> {
    // Nothing more: the fixture, with GetParam() for the case's row.
};

// The wait status is a death by `signo`.
inline ::testing::AssertionResult killed_by(const std::optional<int> &status, int signo)
{
    if (!status) {
        return ::testing::AssertionFailure() << "still running";
    }
    if (!WIFSIGNALED(*status)) {
        return ::testing::AssertionFailure() << "exited with status " << WEXITSTATUS(*status);
    }
    if (WTERMSIG(*status) != signo) {
        return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace siglog_test
