// Downtime: the outage in progress, the looks at the gateway while it lasts, and its storing.
#include "downtime.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "format-text.hpp"
#include "held-lines.hpp"
#include "route.hpp"
#include "stats.hpp"
#include "utils.hpp"

extern char** environ;

namespace {

// A probe within a minute of the outage's last lost one goes on with it: the service restarted
// after a crash or a stop, or the host slept a moment. After a longer gap nothing is known of the
// line between, and the outage ends where it was last seen.
constexpr std::int64_t resume_ms = 60'000;
// A probe that starts this much before the end of the latest lost one's cycle started after the
// clock went back.
constexpr std::int64_t clock_back_ms = 1000;

// An ended outage that the database has not taken yet, and the file that keeps it meanwhile (none
// where it could not be made): held in memory until it is stored, whatever became of the file.
struct waiting_outage {
    outage_record outage;
    std::string path;
};

std::optional<outage_record> in_progress;  // as its file keeps it, once the disk takes it all
bool told_down = false;                    // whether the journal has said that the line is down
std::vector<waiting_outage> waiting;       // oldest first

bool follows(const outage_record& outage, std::int64_t start_ms) {
    return start_ms >= outage.last_end_ms - clock_back_ms && start_ms <= outage.last_end_ms + resume_ms;
}

// "1689332400123.log", or for a second outage of the same start (a clock set back), "-2" before ".log".
std::string kept_path(std::int64_t start_ms, int copy) {
    const std::string name = copy > 1 ? format_text("%lld-%d.log", static_cast<long long>(start_ms), copy)
                                      : format_text("%lld.log", static_cast<long long>(start_ms));
    return config::outage_kept_prefix + name;
}

// "3 min 2 s", "1 h 4 min 10 s", "12.4 s".
std::string length_label(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    if (s < 60) return format_text("%.1f s", static_cast<double>(ms) / 1000);
    if (s < 3600) return format_text("%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return format_text("%lld h %lld min %lld s", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                       static_cast<long long>(s % 60));
}

// Why the line is down, as the journal says it: "no reply from 1.1.1.1; the gateway 192.168.1.1
// answers". gateway is the look's: the address, or, where there is no route or name, why.
std::string down_text(gateway_look look, const std::string& gateway) {
    const std::string target = config::ping_target, no_reply = "no reply from " + target + "; ";
    switch (look) {
    case gateway_look::answered: return no_reply + "the gateway " + gateway + " answers";
    case gateway_look::silent: return no_reply + "the gateway " + gateway + " does not answer either";
    case gateway_look::direct: return no_reply + "it is on this host's link, with no gateway between";
    case gateway_look::no_route: return "this host has no route to " + target + ": " + gateway;
    case gateway_look::unresolved: return "the name " + target + " is not resolved: " + gateway;
    case gateway_look::unasked:
        return no_reply + "the gateway " + gateway + " is on none of the networks it may probe: not asked";
    case gateway_look::not_asked: break;
    }
    return no_reply + "the gateway was not asked";
}

// Where an ended outage was seen, as the journal says it.
std::string seen_text(const outage_record& outage) {
    const std::string where = where_seen(outage);
    if (where == "gateway not asked") return "with the gateway " + outage.gateway + " not asked";
    if (where == "no route") return "with no route to the target";
    if (where == "name not resolved") return "with the target's name not resolved";
    if (where == "no gateway") return "with no gateway between: the target is on this host's link";
    const std::string gateway = "the gateway " + outage.gateway;
    if (outage.gateway_replies == outage.gateway_probes) return "beyond " + gateway + ", which answered";
    if (outage.gateway_replies == 0) return "at " + gateway + ", which did not answer";
    return format_text("%s answering %lld times of %lld", gateway.c_str(), outage.gateway_replies, outage.gateway_probes);
}

// One echo request to the gateway, with a wait of a second: ping itself, without a shell, its
// output thrown away. 0 where it cannot be started.
pid_t send_echo_request(const std::string& gateway) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string address = gateway;
    char ping[] = "ping", count[] = "-c", one[] = "1", wait[] = "-W", numeric[] = "-n";
    char* arguments[] = {ping, count, one, wait, one, numeric, address.data(), nullptr};
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "ping", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : 0;
}

// Keeps an ended outage that the database could not take: in memory, until it does, and in a
// file of its own beside the one in progress, which it had, so that a stop loses none of it.
void keep_aside(const outage_record& ended) {
    int copy = 1;
    while (file_or_held(kept_path(ended.start_ms, copy))) ++copy;
    std::string aside = kept_path(ended.start_ms, copy);
    if (!move_with_held(config::outage_path, aside)) {
        const int error = errno;
        // The next outage must not add to its file: it waits in memory alone.
        syslog(LOG_ERR, "cannot keep the outage of %s aside in %s: %s; it waits in memory to be stored",
               moment_label(ended.start_ms).c_str(), aside.c_str(), std::strerror(error));
        remove_with_held(config::outage_path);
        aside.clear();
    } else {
        syslog(LOG_WARNING, "kept the outage of %s aside, in %s: %s; it is stored once the database takes it",
               moment_label(ended.start_ms).c_str(), aside.c_str(), db_error().c_str());
    }
    waiting.push_back({ended, aside});
}

// The ended outage goes to the database, or aside where it cannot. It ended with a reply, or
// where probing stopped, and why: the line may not be back.
void end_outage(std::int64_t end_ms, const std::string& probing_stopped = {}) {
    outage_record ended = *in_progress;
    in_progress.reset();
    told_down = false;
    ended.end_ms = end_ms;
    if (ended.lost < 2) {
        remove_with_held(config::outage_path);
        return;
    }
    // A full disk holds the end in memory: the outage is stored from memory all the same.
    append_lines(config::outage_path, format_outage_end(end_ms));
    const int stored = insert_outage(ended, retry_busy_timeout_ms);
    const std::string length = length_label(end_ms - ended.start_ms), seen = seen_text(ended);
    if (probing_stopped.empty())
        syslog(LOG_NOTICE, "the line is back after %s: %lld probes lost, down %s", length.c_str(), ended.lost,
               seen.c_str());
    else
        syslog(LOG_NOTICE, "probing stopped: %s; the line was down for %s until then: %lld probes lost, down %s",
               probing_stopped.c_str(), length.c_str(), ended.lost, seen.c_str());
    if (stored == 0) remove_with_held(config::outage_path);
    else keep_aside(ended);
}

// The ended outages kept aside in files by an earlier run, oldest first.
std::vector<std::string> kept_aside() {
    std::vector<std::tuple<long long, int, std::string>> found;
    for (const std::string& name : names_after(config::outage_kept_prefix)) {
        long long start = 0;
        int copy = 1, used = 0;
        const auto whole = [&] { return static_cast<size_t>(used) == name.size(); };
        if ((std::sscanf(name.c_str(), "%lld.log%n", &start, &used) == 1 && whole()) ||
            (std::sscanf(name.c_str(), "%lld-%d.log%n", &start, &copy, &used) == 2 && whole()))
            found.emplace_back(start, copy, config::outage_kept_prefix + name);
    }
    std::ranges::sort(found);
    std::vector<std::string> paths;
    for (auto& [start, copy, path] : found) paths.push_back(std::move(path));
    return paths;
}

// Takes up the outages that an earlier run kept aside. One whose end a full disk kept from its
// file ends at its last lost probe, the last the service knew of it; a file that holds no outage
// stays for the operator, named in the journal.
void take_up_kept_aside() {
    for (const std::string& path : kept_aside()) {
        std::optional<outage_record> outage = read_outage_file(path.c_str());
        if (!outage || outage->lost < 2) {
            syslog(LOG_WARNING, "keeps %s, which holds no outage it can store: %s", path.c_str(),
                   outage ? "a single lost probe" : "no lost probe it can read");
            continue;
        }
        if (!outage->end_ms) {
            outage->end_ms = outage->last_end_ms;
            syslog(LOG_NOTICE, "the outage of %s kept aside in %s lacks its end: it ends at its last lost probe",
                   moment_label(outage->start_ms).c_str(), path.c_str());
        }
        waiting.push_back({*outage, path});
    }
}

}  // namespace

bool line_down_at(std::int64_t start_ms) { return in_progress && follows(*in_progress, start_ms); }

gateway_asking ask_gateway() {
    const next_hop hop = route_to(config::ping_target);
    gateway_asking asking;
    switch (hop.how) {
    case next_hop::kind::gateway:
        asking.gateway = hop.gateway;
        if (!may_ask(hop.gateway)) {
            asking.look = gateway_look::unasked;
            break;
        }
        asking.ping = send_echo_request(hop.gateway);
        // A ping that cannot be started gets no answer: the gateway is counted silent.
        if (asking.ping == 0) asking.look = gateway_look::silent;
        break;
    case next_hop::kind::direct: asking.look = gateway_look::direct; break;
    case next_hop::kind::none:
        asking.look = gateway_look::no_route;
        asking.gateway = hop.why;
        break;
    case next_hop::kind::unresolved:
        asking.look = gateway_look::unresolved;
        asking.gateway = hop.why;
        break;
    }
    return asking;
}

gateway_look gateway_answer(gateway_asking& asking) {
    if (asking.ping == 0) return asking.look;
    int status = 0;
    while (waitpid(asking.ping, &status, 0) < 0 && errno == EINTR) {
    }
    asking.ping = 0;
    asking.look = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? gateway_look::answered : gateway_look::silent;
    return asking.look;
}

void watch_downtime(const probe_time& time, gateway_look look, const std::string& gateway) {
    if (in_progress && time.start_ms < in_progress->last_end_ms - clock_back_ms) {
        // The clock went back: the outage ends at the step, where the clock is now if that is
        // within it, so that the next never overlaps it.
        end_outage(time.start_ms > in_progress->start_ms ? time.start_ms : in_progress->last_end_ms,
                   "the clock went back");
    } else if (in_progress && !follows(*in_progress, time.start_ms)) {
        end_outage(in_progress->last_end_ms,
                   "no probe for " + length_label(time.start_ms - in_progress->last_end_ms));
    }
    if (time.outcome != probe_outcome::no_reply) {
        // Nothing is known of the line while probing fails: a failed probe ends the outage too.
        if (in_progress) end_outage(time.start_ms, time.outcome == probe_outcome::failed ? time.failure : "");
        return;
    }
    if (!in_progress) in_progress.emplace();
    const bool named = names_gateway(look);
    if (named && !in_progress->gateway.empty() && gateway != in_progress->gateway)
        syslog(LOG_NOTICE, "the route to %s changed its gateway from %s to %s while the line is down: %s's "
               "answers alone count from now on", config::ping_target, in_progress->gateway.c_str(), gateway.c_str(),
               gateway.c_str());
    add_lost_probe(*in_progress, time.start_ms, time.cycle_ms, look, named ? gateway : std::string());
    append_lines(config::outage_path, format_lost_probe(time.start_ms, time.cycle_ms, look, gateway));
    if (look != gateway_look::not_asked && !told_down) {
        syslog(LOG_WARNING, "the line is down since %s: %s", moment_label(in_progress->start_ms).c_str(),
               down_text(look, gateway).c_str());
        told_down = true;
    }
}

void recover_downtime() {
    take_up_kept_aside();
    store_outages_kept_aside(hour_busy_timeout_ms);
    cut_unfinished_line(config::outage_path);
    in_progress = read_outage_file(config::outage_path);
    // An end written just before a crash: the outage was over, and only its storing was cut short.
    if (in_progress && in_progress->end_ms) {
        const std::int64_t end = *in_progress->end_ms;
        in_progress->end_ms.reset();
        end_outage(end);
        return;
    }
    if (in_progress) {
        told_down = in_progress->lost >= 2;
        syslog(LOG_NOTICE, "takes up the outage in progress since %s, %lld probes lost so far, from %s",
               moment_label(in_progress->start_ms).c_str(), in_progress->lost, config::outage_path);
    } else {
        std::remove(config::outage_path);
    }
}

bool outages_kept_aside() { return !waiting.empty(); }

void store_outages_kept_aside(int busy_timeout_ms) {
    while (!waiting.empty()) {
        const waiting_outage& oldest = waiting.front();
        if (insert_outage(oldest.outage, busy_timeout_ms) != 0) return;
        if (!oldest.path.empty()) remove_with_held(oldest.path);
        syslog(LOG_NOTICE, "stored the outage of %s late, %s", moment_label(oldest.outage.start_ms).c_str(),
               oldest.path.empty() ? "from memory" : ("from " + oldest.path).c_str());
        waiting.erase(waiting.begin());
    }
}
