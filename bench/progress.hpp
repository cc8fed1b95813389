// How far a long stage is: on a terminal, a line redrawn a few times a
// second (deliveries done, rate, time left); in a log, one summary line when
// the stage ends.
#pragma once

#include "loggers.hpp"

#include <string>

namespace siglog_bench {

class Progress {
public:
    Progress(std::string stage, long total);
    void advance(long done);  // `done` of `total` so far
    void finish(long done);   // the stage's summary line

private:
    std::string stage_;
    long total_;
    Nanos start_;
    Nanos drawn_ = 0;
    bool terminal_;
};

}  // namespace siglog_bench
