// Black-box behaviour of the service on a disk that fills up, as a table of
// the room left, the old content's end and where the log lies.
#include "fill_up.hpp"
#include "small_disk.hpp"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// A disk that fills up: the line that reaches the last free bytes is written
// in part (a short write). The service must change the file only by
// appending: the part of its line that landed stays, the rest is appended
// once there is room, before any later line, and a line that found no room
// at all leaves the file byte for byte as it was, whatever its end (someone
// else's unterminated text included, which the first line that finds room
// puts a newline after). It must manage that without /proc, without the
// right to read the log, and on an append-only file.
enum class Host { tmpfs, proc_hidden, write_only, append_only_ext4 };

struct DiskRow {
    const char *name;
    std::string tail;  // how the old content ends
    long leftover;     // bytes still free in its last block once the disk is full
    Host host = Host::tmpfs;
    std::string during;  // what the log holds after the old content while full
    std::string after;   // and once there is room again, three signals later
};

void PrintTo(const DiskRow &row, std::ostream *out) { *out << row.name; }

std::vector<DiskRow> disk_rows()
{
    const std::string line10 = "Received signal 10\n";
    const std::string line12 = "Received signal 12\n";
    // The three lines sent once there is room.
    const std::string later = line12 + line10 + line12;
    return {
        {.name = "NoRoom", .tail = "\n", .leftover = 0, .during = "", .after = later},
        {.name = "RoomForOneByte",
         .tail = "\n",
         .leftover = 1,
         .during = "R",
         .after = line10 + later},
        {.name = "RoomForSeven",
         .tail = "\n",
         .leftover = 7,
         .during = "Receive",
         .after = line10 + later},
        {.name = "RoomForAllButTheNewline",
         .tail = "\n",
         .leftover = 18,
         .during = "Received signal 10",
         .after = line10 + later},
        // Someone else's unterminated text, and what a SIGXFSZ death leaves:
        // a line that wrote nothing must not touch them.
        {.name = "ForeignTailNoRoom",
         .tail = "...ERROR",
         .leftover = 0,
         .during = "",
         .after = "\n" + later},
        {.name = "TornTailNoRoom",
         .tail = "Received signal 1",
         .leftover = 0,
         .during = "",
         .after = "\n" + later},
        {.name = "ProcHidden",
         .tail = "\n",
         .leftover = 7,
         .host = Host::proc_hidden,
         .during = "Receive",
         .after = line10 + later},
        {.name = "WriteOnlyLog",
         .tail = "\n",
         .leftover = 7,
         .host = Host::write_only,
         .during = "Receive",
         .after = line10 + later},
        // A log the service may not read is left as it is.
        {.name = "WriteOnlyLogForeignTailNoRoom",
         .tail = "...ERROR",
         .leftover = 0,
         .host = Host::write_only,
         .during = "",
         .after = later},
        {.name = "AppendOnlyExt4",
         .tail = "\n",
         .leftover = 7,
         .host = Host::append_only_ext4,
         .during = "Receive",
         .after = line10 + later},
    };
}

class FullDisk : public SmallDisk, public ::testing::WithParamInterface<DiskRow> {
protected:
    // The log the old content ending `leftover` bytes short of a block
    // boundary, set up as the row's host asks. Skips where that host cannot
    // be made here.
    void prepare() override
    {
        const DiskRow &row = GetParam();
        InitialLog initial;
        switch (row.host) {
        case Host::tmpfs:
            break;
        case Host::proc_hidden:
            options.faults.hidden_dirs = {"/proc"};
            break;
        case Host::write_only:
            initial.mode = 0200;
            options.faults.no_capabilities = true;  // as root, too, the mode must hold
            break;
        case Host::append_only_ext4:
            use_ext4();
            initial.append_only = true;
            break;
        }
        initial.content = old_content(row.leftover, row.tail);
        old = initial.content;
        options.initial_log = initial;
    }

    // The log, also where its owner may not read it: read permission is
    // given for the read and taken away again.
    std::string log() const
    {
        if (GetParam().host != Host::write_only) {
            return read_file(log_path);
        }
        chmod(log_path.c_str(), 0600);
        std::string text = read_file(log_path);
        chmod(log_path.c_str(), 0200);
        return text;
    }

    std::string old;
};

TEST_P(FullDisk, OnlyAppendsAndFinishesACutLineOnceThereIsRoom)
{
    const DiskRow &row = GetParam();
    ASSERT_TRUE(fill_up(filler));
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) {
        svc->signal(signo);
        ASSERT_TRUE(svc->wait_idle());
        ASSERT_TRUE(holds(log(), old, row.during)) << "on the full disk, after signal " << signo;
    }
    ASSERT_TRUE(std::filesystem::remove(filler));
    for (const int signo : {SIGUSR2, SIGUSR1, SIGUSR2}) {
        svc->signal(signo);
        ASSERT_TRUE(svc->wait_idle());
    }
    EXPECT_TRUE(holds(log(), old, row.after)) << "once there was room again";
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDisk, ::testing::ValuesIn(disk_rows()),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace siglog_test
