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
#include <optional>
#include <vector>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "format-text.hpp"
#include "route.hpp"
#include "utils.hpp"

extern char** environ;

namespace {

// A probe within a minute of the outage's last lost one goes on with it: the service restarted
// after a crash or a stop, or the host slept a moment. After a longer gap nothing is known of the
// line between, and the outage ends where it was last seen.
constexpr std::int64_t resume_ms = 60'000;

std::optional<outage_record> in_progress;  // as its file keeps it
bool told_down = false;                    // whether the journal has said that the line is down
bool kept = false;                         // whether an ended outage may be kept aside

bool follows(const outage_record& outage, std::int64_t start_ms) {
    return std::llabs(start_ms - outage.last_end_ms) <= resume_ms;
}

std::string kept_path(std::int64_t start_ms) {
    return config::outage_kept_prefix + std::to_string(start_ms) + ".log";
}

// "14:53:30" of when, in local time; with the date, "2024-3-5 14:53:30", where it is not today's.
std::string local_label(std::int64_t ms) {
    const std::time_t when = static_cast<std::time_t>(ms / 1000), now = std::time(nullptr);
    std::tm local{}, today{};
    localtime_r(&when, &local);
    localtime_r(&now, &today);
    const std::string clock = format_text("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday) return clock;
    return format_row_date(local) + " " + clock;
}

// "3 min 2 s", "1 h 4 min 10 s", "12.4 s".
std::string length_label(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    if (s < 60) return format_text("%.1f s", static_cast<double>(ms) / 1000);
    if (s < 3600) return format_text("%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return format_text("%lld h %lld min %lld s", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                       static_cast<long long>(s % 60));
}

// Where the line is down, as the journal says it: "the gateway 192.168.1.1 answers". gateway is
// the look's: the address, or, where there is no route, why.
std::string look_text(gateway_look look, const std::string& gateway) {
    switch (look) {
    case gateway_look::answered: return "the gateway " + gateway + " answers";
    case gateway_look::silent: return "the gateway " + gateway + " does not answer either";
    case gateway_look::direct: return "it is on this host's link, with no gateway between";
    case gateway_look::no_route: return "this host has no route to it: " + gateway;
    case gateway_look::unasked: return "the gateway " + gateway + " is on none of the networks it may probe: not asked";
    case gateway_look::not_asked: break;
    }
    return "the gateway was not asked";
}

// Where an ended outage was seen, as the journal says it.
std::string seen_text(const outage_record& outage) {
    const std::string where = where_seen(outage);
    if (where == "gateway not asked") return "with the gateway " + outage.gateway + " not asked";
    if (where == "no route") return "with no route to the target";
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

// The ended outage goes to the database, or aside to a file of its own where it cannot.
void end_outage(std::int64_t end_ms) {
    outage_record ended = *in_progress;
    in_progress.reset();
    told_down = false;
    ended.end_ms = end_ms;
    if (ended.lost < 2) {
        std::remove(config::outage_path);
        return;
    }
    const file_ptr file = open_created_file(config::outage_path, true);
    if (!file || !append_whole(file.get(), format_outage_end(end_ms)))
        syslog(LOG_ERR, "cannot end the outage in %s: %m", config::outage_path);
    const int stored = insert_outage(ended, retry_busy_timeout_ms);
    syslog(LOG_NOTICE, "the line is back after %s: %lld probes lost, down %s",
           length_label(end_ms - ended.start_ms).c_str(), ended.lost, seen_text(ended).c_str());
    if (stored == 0) {
        std::remove(config::outage_path);
        return;
    }
    const std::string aside = kept_path(ended.start_ms);
    kept = true;
    if (std::rename(config::outage_path, aside.c_str()) != 0)
        syslog(LOG_ERR, "cannot keep the outage aside in %s: %m", aside.c_str());
    else
        syslog(LOG_WARNING, "kept the outage of %s aside, in %s: %s; it is stored once the database takes it",
               local_label(ended.start_ms).c_str(), aside.c_str(), db_error().c_str());
}

// The ended outages kept aside, oldest first.
std::vector<std::string> kept_aside() {
    std::vector<std::pair<long long, std::string>> found;
    for (const std::string& name : names_after(config::outage_kept_prefix)) {
        long long start = 0;
        int used = 0;
        if (std::sscanf(name.c_str(), "%lld.log%n", &start, &used) == 1 && static_cast<size_t>(used) == name.size())
            found.emplace_back(start, config::outage_kept_prefix + name);
    }
    std::ranges::sort(found);
    std::vector<std::string> paths;
    for (auto& [start, path] : found) paths.push_back(std::move(path));
    return paths;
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
    if (in_progress && !follows(*in_progress, time.start_ms)) end_outage(in_progress->last_end_ms);
    if (time.outcome != probe_outcome::no_reply) {
        // Nothing is known of the line while probing fails: a failed probe ends the outage too.
        if (in_progress) end_outage(time.start_ms);
        return;
    }
    if (!in_progress) in_progress.emplace();
    add_lost_probe(*in_progress, time.start_ms, time.cycle_ms, look, names_gateway(look) ? gateway : std::string());
    const file_ptr file = open_created_file(config::outage_path, true);
    if (!file || !append_whole(file.get(), format_lost_probe(time.start_ms, time.cycle_ms, look, gateway)))
        syslog(LOG_ERR, "cannot keep the outage in progress in %s: %m", config::outage_path);
    if (look != gateway_look::not_asked && !told_down) {
        syslog(LOG_WARNING, "the line is down since %s: no reply from %s; %s", local_label(in_progress->start_ms).c_str(),
               config::ping_target, look_text(look, gateway).c_str());
        told_down = true;
    }
}

void recover_downtime() {
    kept = true;
    store_outages_kept_aside(hour_busy_timeout_ms);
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
               local_label(in_progress->start_ms).c_str(), in_progress->lost, config::outage_path);
    } else {
        std::remove(config::outage_path);
    }
}

bool outages_kept_aside() { return kept; }

void store_outages_kept_aside(int busy_timeout_ms) {
    bool waiting = false;
    for (const std::string& path : kept_aside()) {
        // One that cannot be opened now (every descriptor taken, say) waits, as one the database refuses.
        const file_ptr file(std::fopen(path.c_str(), "r"));
        if (!file) {
            waiting = true;
            continue;
        }
        const std::optional<outage_record> outage = read_outage(file.get());
        if (!outage || !outage->end_ms || outage->lost < 2) {
            std::remove(path.c_str());
            continue;
        }
        if (insert_outage(*outage, busy_timeout_ms) != 0) {
            waiting = true;
            break;
        }
        std::remove(path.c_str());
        syslog(LOG_NOTICE, "stored the outage of %s late, from %s", local_label(outage->start_ms).c_str(), path.c_str());
    }
    kept = waiting;
}
