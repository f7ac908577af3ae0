// An outage: a run of two or more probes in a row without a reply, from its first lost probe's
// start to the start of the probe that ended it, with what the gateway said while it lasted. Kept
// in a file, a line for each lost probe, until the database has it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// What one look at the route and the gateway found, in a cycle of downtime.
enum class gateway_look : char {
    not_asked = '-',  // the run's first lost probe: the line is not down yet
    answered = 'R',
    silent = 'N',     // the gateway did not answer within a second
    direct = 'D',     // the target is on the host's own link: there is no gateway
    no_route = 'X',
    unresolved = 'H', // the target's host name could not be resolved
    unasked = 'U',    // the gateway is on none of the networks the service may probe
};

struct outage_record {
    std::int64_t start_ms = 0;              // its first lost probe's start, Unix time in milliseconds
    std::optional<std::int64_t> end_ms;     // set once it has ended
    std::int64_t last_end_ms = 0;           // the end of its latest lost probe's cycle
    long long lost = 0;
    // How often the latest gateway was asked, and answered: a route that changed its gateway
    // counts the new one's answers alone.
    long long gateway_probes = 0, gateway_replies = 0;
    long long direct_looks = 0, unrouted_looks = 0, unresolved_looks = 0, unasked_looks = 0;
    std::string gateway;                    // the latest gateway asked, or found and not asked
};

// "beyond the gateway" (it answered every time), "at the gateway" (never), "mixed"; where it was
// never asked, what most looks found: "no gateway", "no route", "name not resolved" or "gateway
// not asked".
const char* where_seen(const outage_record& outage);

// Whether a look names the gateway: it was asked, or found and not asked.
bool names_gateway(gateway_look look);

// Adds a lost probe, and what the look at the gateway found, if one was made.
void add_lost_probe(outage_record& outage, std::int64_t start_ms, std::int64_t cycle_ms, gateway_look look,
                    const std::string& gateway);

// The line that keeps a lost probe in the file, with its line end: "START_MS CYCLE_MS LOOK[ GATEWAY]".
std::string format_lost_probe(std::int64_t start_ms, std::int64_t cycle_ms, gateway_look look,
                              const std::string& gateway);

// The line that ends the file of an ended outage: "END_MS E".
std::string format_outage_end(std::int64_t end_ms);

// The outage that the file keeps; empty if it has no lost probe. Lines it cannot read are left out.
std::optional<outage_record> read_outage(std::FILE* file);

// The same of the file at path; empty also where it cannot be opened.
std::optional<outage_record> read_outage_file(const char* path);
