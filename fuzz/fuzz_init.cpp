// Run once by libFuzzer before the first input, in every target.
#include <cstdlib>
#include <ctime>

// Images, scenarios and dumps carry local times: one zone with daylight saving
// time for every run, whatever the machine's.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return 0;
}
