/*
 * Collects character output in one string and turns the final stop into a jump back into halts(),
 * so that a test can run code that never returns and then read its text.
 */
#include "seams.h"

#include <csetjmp>
#include <cstdlib>
#include <cstdio>

#include "korva/halt.h"

namespace {
std::string recorded;
std::jmp_buf* stop_target = nullptr;
}  // namespace

extern "C" void char_output(const char* text)
{
    recorded += text;
}

extern "C" [[noreturn]] void korva_host_stop()
{
    if (stop_target == nullptr) {
        std::fprintf(stderr, "halted outside korva_test::halts: %s\n", recorded.c_str());
        std::abort();
    }
    std::longjmp(*stop_target, 1);
}

namespace korva_test {

std::string take_output()
{
    std::string out;
    out.swap(recorded);
    return out;
}

bool halts(const std::function<void()>& body)
{
    std::jmp_buf target;
    // Put back on both ways out, so a nested call leaves the outer target in place. It is not
    // changed after setjmp, so its value survives the jump.
    std::jmp_buf* saved = stop_target;
    stop_target = &target;
    if (setjmp(target) != 0) {
        stop_target = saved;
        return true;
    }
    body();
    stop_target = saved;
    return false;
}

}  // namespace korva_test
