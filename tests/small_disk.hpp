// The service on a disk of a few blocks, for the cases of a full disk: the
// fixture base that makes the disk and starts the service on it, and the
// check that the log is its old content and then what was gained.
#pragma once

#include "loop_ext4.hpp"
#include "service_test.hpp"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {

// The log is the old content and then `gained`. A failure shows what
// follows the old content, or the log's end if the old content changed,
// rather than pages of it.
inline ::testing::AssertionResult holds(const std::string &log, const std::string &old,
                                        const std::string &gained)
{
    if (log.compare(0, old.size(), old) != 0) {
        const std::size_t end = log.size() < 40 ? 0 : log.size() - 40;
        return ::testing::AssertionFailure() << "the old content changed; the log now ends in "
                                             << ::testing::PrintToString(log.substr(end));
    }
    if (log.substr(old.size()) != gained) {
        return ::testing::AssertionFailure()
               << "after the old content: " << ::testing::PrintToString(log.substr(old.size()))
               << ", not " << ::testing::PrintToString(gained);
    }
    return ::testing::AssertionSuccess();
}

// The service on a file system of a few blocks, its files reached through
// its root in /proc: a tmpfs, or, where the log must carry chattr +a or
// outlive the service (a tmpfs mounted for the service goes with its
// process), an ext4 on a loop device.
class SmallDisk : public ServiceTest {
protected:
    // The service started on the disk as the case's prepare() asks, unless
    // that skips.
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (!IsSkipped()) {
            prepare();
        }
        if (!IsSkipped()) {
            start_service();
        }
    }

    // The disk and the old log the row asks for, set in `options`; may skip.
    virtual void prepare() = 0;

    // /tmp on an ext4 instead; skips the case where none can be made here.
    void use_ext4()
    {
        if (const std::string why = loop_ext4_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ext4 = std::make_unique<LoopExt4>(box.out_path() + ".ext4", 1024);
        options.faults.tmp_fs = ext4->mount();
        block = LoopExt4::kBlockSize;
    }

    // Old content that ends in `tail`, `leftover` bytes short of a block
    // boundary.
    std::string old_content(long leftover, const std::string &tail) const
    {
        return std::string(static_cast<std::size_t>(2 * block - leftover) - tail.size(), 'o') +
               tail;
    }

    void start_service()
    {
        svc = start(options);
        log_path = svc->tmp_via_proc() + "/mylog.txt";
        filler = svc->tmp_via_proc() + "/filler";
    }

    StartOptions options{.faults = {.tmp_fs = small_tmpfs("64k")}};
    long block = sysconf(_SC_PAGESIZE);
    std::unique_ptr<LoopExt4> ext4;  // outlives the services, which have it mounted
    std::optional<Service> svc;
    std::string log_path;
    std::string filler;
};

}  // namespace siglog_test
