#include "awake_cpus.hpp"

#include "error_text.hpp"
#include "owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace siglog_bench {

namespace {

constexpr const char *kLatencyRequest = "/dev/cpu_dma_latency";

// Opens the request and asks for a latency of 0; the descriptor, or -1 with
// `why` saying what failed.
int request_no_latency(std::string &why)
{
    siglog_test::OwnedFd request(open(kLatencyRequest, O_WRONLY | O_CLOEXEC));
    if (!request.valid()) {
        why = siglog_test::error_text(std::string("opening ") + kLatencyRequest);
        return -1;
    }
    // A 32-bit latency in microseconds; 0 leaves the idle loop only its
    // polling state.
    const std::int32_t none = 0;
    if (write(request.get(), &none, sizeof none) != sizeof none) {
        why = siglog_test::error_text(std::string("writing to ") + kLatencyRequest);
        return -1;
    }
    return request.release();
}

}  // namespace

AwakeCpus::AwakeCpus()
{
    std::string why;
    request_.reset(request_no_latency(why));
    described_ = held() ? "kept out of their idle states while timed (a CPU latency request of 0)"
                        : "left to their idle states (" + why +
                              "): the two-CPU figures include waking an idle CPU";
}

}  // namespace siglog_bench
