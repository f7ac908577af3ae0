// An outage, the looks at the gateway while it lasted, and the file that keeps it.
#include "outage-record.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "files.hpp"

namespace {

// The number at the start of text, and what follows it; empty if there is none, or it is negative.
std::optional<std::int64_t> read_number(const char*& at, const char* end) {
    std::int64_t value = 0;
    const auto [stop, failure] = std::from_chars(at, end, value);
    // from_chars accepts a minus sign, so negatives are turned away here. A failure leaves at
    // where it was.
    if (failure != std::errc() || value < 0) return std::nullopt;
    at = stop;
    return value;
}

bool is_look(char c) {
    // read_outage casts a byte to gateway_look only after this check, so the switch in
    // add_lost_probe meets no value without a case.
    for (const gateway_look look : {gateway_look::not_asked, gateway_look::answered, gateway_look::silent,
                                    gateway_look::direct, gateway_look::no_route, gateway_look::unresolved,
                                    gateway_look::unasked})
        if (c == static_cast<char>(look)) return true;
    return false;
}

}  // namespace

const char* where_seen(const outage_record& outage) {
    // One gateway asked outweighs any number of other looks: 3 probes with 3 replies beside 5
    // unrouted looks still read "beyond the gateway".
    if (outage.gateway_probes > 0) {
        if (outage.gateway_replies == outage.gateway_probes) return "beyond the gateway";
        return outage.gateway_replies == 0 ? "at the gateway" : "mixed";
    }
    // What most looks found; of as many, the first here.
    const std::pair<long long, const char*> found[] = {{outage.direct_looks, "no gateway"},
                                                       {outage.unrouted_looks, "no route"},
                                                       {outage.unresolved_looks, "name not resolved"},
                                                       {outage.unasked_looks, "gateway not asked"}};
    // max returns a copy of the pair, but its text is a string literal, so the pointer outlives
    // the array.
    return std::ranges::max(found, {}, &std::pair<long long, const char*>::first).second;
}

// format_lost_probe writes a gateway for just these looks, and read_outage drops a line that
// differs, so a change here also changes which kept files can be read.
bool names_gateway(gateway_look look) {
    return look == gateway_look::answered || look == gateway_look::silent || look == gateway_look::unasked;
}

void add_lost_probe(outage_record& outage, std::int64_t start_ms, std::int64_t cycle_ms, gateway_look look,
                    const std::string& gateway) {
    if (outage.lost++ == 0) outage.start_ms = start_ms;
    // A clock set back a little within the outage must not make it end before it began.
    outage.last_end_ms = std::max(outage.last_end_ms, start_ms + cycle_ms);
    // Another gateway's answers are not this one's.
    if (names_gateway(look) && gateway != outage.gateway) outage.gateway_probes = outage.gateway_replies = 0;
    // The gateway is stored only now, after the comparison above, which would otherwise never see
    // a change. After two answers from A, a silent B resets both counts to 0 and leaves 1 probe, 0
    // replies: "at the gateway".
    switch (look) {
    case gateway_look::answered:
    case gateway_look::silent:
        ++outage.gateway_probes;
        outage.gateway_replies += look == gateway_look::answered;
        outage.gateway = gateway;
        break;
    case gateway_look::direct:
        ++outage.direct_looks;
        break;
    case gateway_look::no_route:
        ++outage.unrouted_looks;
        break;
    case gateway_look::unresolved:
        ++outage.unresolved_looks;
        break;
    case gateway_look::unasked:
        ++outage.unasked_looks;
        outage.gateway = gateway;
        break;
    // Such a probe counts only in lost and in the outage's times.
    case gateway_look::not_asked:
        break;
    }
}

std::string format_lost_probe(std::int64_t start_ms, std::int64_t cycle_ms, gateway_look look,
                              const std::string& gateway) {
    std::string line = std::to_string(start_ms) + " " + std::to_string(cycle_ms) + " " + static_cast<char>(look);
    if (names_gateway(look)) line += " " + gateway;
    return line + "\n";
}

// The E stands where a lost probe has its cycle, which is how read_outage tells the two lines
// apart.
std::string format_outage_end(std::int64_t end_ms) { return std::to_string(end_ms) + " E\n"; }

std::optional<outage_record> read_outage_file(const char* path) {
    const file_ptr file(std::fopen(path, "r"));
    return file ? read_outage(file.get()) : std::nullopt;
}

std::optional<outage_record> read_outage(std::FILE* file) {
    outage_record outage;
    for_each_line(file, [&](const char* line, size_t length) {
        const char* end = line + length - (line[length - 1] == '\n');
        const char* at = line;
        const std::optional<std::int64_t> first = read_number(at, end);
        // A blank and one more character must follow, so the byte read after the step is within
        // the line.
        if (!first || end - at < 2 || *at != ' ') return true;
        ++at;
        if (*at == 'E' && at + 1 == end) {
            // Relies on the lost probes standing before this line: with a start of 5000, an end of
            // 4000 becomes 5000.
            outage.end_ms = std::max(*first, outage.start_ms);
            return true;
        }
        const std::optional<std::int64_t> cycle = read_number(at, end);
        if (!cycle || end - at < 2 || at[0] != ' ' || !is_look(at[1])) return true;
        const auto look = static_cast<gateway_look>(at[1]);
        const bool named = names_gateway(look);
        // What is left must be " X" alone, 2 characters, for a look without a gateway, or at least
        // 4, as " R g", for one with it. " R " and " X g" are both skipped.
        if (named != (end - at > 3 && at[2] == ' ') || (!named && end - at != 2)) return true;
        // Replaying each line through the function that counts lost probes applies the same rules
        // for clock steps and changed gateways.
        add_lost_probe(outage, *first, *cycle, look, named ? std::string(at + 3, end) : std::string());
        return true;
    });
    // An end line alone makes no outage.
    if (outage.lost == 0) return std::nullopt;
    return outage;
}
