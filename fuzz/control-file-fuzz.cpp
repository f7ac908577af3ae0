// The control file's head: STOP at its start stops the service, and nothing else does.
#include <cstring>

#include "config.hpp"
#include "daemon.hpp"
#include "fuzz-input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The decision's messages are the service's own; not the fuzzer's output.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    FUZZ_CHECK(quiet);
    fuzz::write_file(config::status_path, fuzz::text_of(data, size));
    const int decision = check_keep_working();
    FUZZ_CHECK(decision == (size >= 4 && std::memcmp(data, "STOP", 4) == 0 ? 0 : 1));
    return 0;
}
