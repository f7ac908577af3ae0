// The report's command line: options, or a message that says what is wrong, never a crash.
#include <string>
#include <vector>

#include "fuzz-input.hpp"
#include "options.hpp"

// Cuts the input at its zero bytes into command-line words, parses them as main would, and checks
// the result. A refusal must carry a message; accepted options must keep their ranges, and since
// must come before until when both are given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::vector<std::string> words = {"brindlemoor-report"};
    for (const std::string_view word : fuzz::parts(fuzz::text_of(data, size), '\0')) {
        if (words.size() == 16) break;
        words.emplace_back(word);
    }
    std::vector<char*> argv;
    // Pointers are taken only once words has stopped growing, as growth could move the strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string error;
    const std::optional<report_options> options = parse_options(static_cast<int>(words.size()), argv.data(), error);
    if (!options) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(options->hours >= 1);
    FUZZ_CHECK(options->rule.loss_threshold_percent > 0 && options->rule.loss_threshold_percent <= 100);
    FUZZ_CHECK(options->rule.outage_minutes > 0 && options->rule.outage_minutes <= 60);
    FUZZ_CHECK(!options->since || !options->until || *options->since < *options->until);
    return 0;
}
