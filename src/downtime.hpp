// Downtime: each run of two or more probes in a row without a reply, watched as it goes on and
// stored as one outage when it ends. While the line is down, each cycle also asks the gateway of
// the route to the target, once; while it is up nothing more is sent. An outage in progress is
// kept in a file beside the sample log, so that a stop or a crash loses none of it, and an ended
// one that the database cannot take waits in a file of its own until it does.
#pragma once

#include <sys/types.h>

#include <string>

#include "outage-record.hpp"
#include "probe-times.hpp"

// Whether a probe without a reply that started at start_ms makes the line down: it follows
// another without a reply.
bool line_down_at(std::int64_t start_ms);

// A look at the gateway of the route to the target, as it is at that moment: one echo request in
// flight, or what is known at once where there is no gateway to ask.
struct gateway_asking {
    gateway_look look = gateway_look::not_asked;  // direct, no_route or unasked; not_asked while in flight
    std::string gateway;                          // its address, or, where there is no route, why
    pid_t ping = 0;                               // the echo request's ping, until its end is taken
};

// Sends the look, without waiting for its answer: a cycle asks the gateway beside the target, so
// that both answers tell of the same moment.
gateway_asking ask_gateway();

// Waits (a second at most) for the look's answer: answered or silent where a gateway was asked.
gateway_look gateway_answer(gateway_asking& asking);

// Takes a probe into the outage in progress: a probe without a reply adds to it, with the look at
// the gateway made in its cycle; any other probe ends it, and an outage of two or more lost probes
// is stored, or kept aside where the database cannot take it.
void watch_downtime(const probe_time& time, gateway_look look, const std::string& gateway);

// At start: takes up the outage that the service left in progress, and stores the ended ones that
// wait.
void recover_downtime();

// Whether an ended outage may wait, kept aside, to be stored.
bool outages_kept_aside();

// Stores the ended outages kept aside, oldest first, waiting at most busy_timeout_ms for the
// database, and stops at the first it cannot store.
void store_outages_kept_aside(int busy_timeout_ms);
