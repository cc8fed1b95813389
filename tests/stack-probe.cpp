// Whether the compiler, with the options it is given, probes the stack on
// its way down a large frame: tests/check-hardening builds this with the
// options that a siglog binary records, and runs it. The service itself has
// no frame large enough to show it, so this one stands in.
//
// A handler runs on a stack of its own, 1 MiB above an inaccessible guard of
// 1 MiB, below which lies 4 MiB of writable memory, as a thread's stack lies
// above its guard and another mapping. The function it calls has a frame of
// 3 MiB and writes only at the frame's lowest end. With probes the way down
// touches the guard and the process dies by SIGSEGV; without them the stack
// pointer jumps over the guard, the write lands in the writable memory below
// it, and the program exits 0. 1 MiB is more than any target's probe
// interval (64 KiB on arm64) and a multiple of every page size.
// Exit status: death by SIGSEGV, probed; 0, not probed; 2, the set-up failed.
#include <csignal>
#include <sys/mman.h>

namespace {

constexpr unsigned long mib = 1024UL * 1024UL;
constexpr unsigned long frame_bytes = 3 * mib;

__attribute__((noinline)) void large_frame()
{
    char frame[frame_bytes];
    frame[0] = 1;
    // The write must happen, and the frame stay as large as it is declared.
    __asm__ volatile("" : : "r"(frame) : "memory");
}

void on_usr1(int /*signal*/) { large_frame(); }

}  // namespace

int main()
{
    constexpr int writable = PROT_READ | PROT_WRITE;
    constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
    // An anonymous mapping takes -1 for its descriptor, which cppcheck's
    // POSIX library does not know.
    // cppcheck-suppress invalidFunctionArg
    void *mapped = mmap(nullptr, 6 * mib, writable, anonymous, -1, 0);
    if (mapped == MAP_FAILED) {
        return 2;
    }
    auto *base = static_cast<char *>(mapped);
    // cppcheck 2.17 takes a failed mmap for a null pointer; it is MAP_FAILED.
    // cppcheck-suppress nullPointerArithmeticOutOfMemory
    if (mprotect(base + 4 * mib, mib, PROT_NONE) != 0) {
        return 2;
    }
    stack_t stack = {};
    stack.ss_sp = base + 5 * mib;
    stack.ss_size = mib;
    struct sigaction action = {};
    action.sa_handler = on_usr1;
    action.sa_flags = SA_ONSTACK;
    if (sigaltstack(&stack, nullptr) != 0 || sigaction(SIGUSR1, &action, nullptr) != 0) {
        return 2;
    }
    // Returns only once the handler has: the frame was not probed.
    if (raise(SIGUSR1) != 0) {
        return 2;
    }
    return 0;
}
