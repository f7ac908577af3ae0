// Downtime: each run of lost probes kept as one outage, across the top of the hour, a crash and a
// database that cannot take it, with where it was seen; and the file that keeps it meanwhile.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "outage-record.hpp"
#include "route.hpp"
#include "service.hpp"

namespace {

namespace fs = std::filesystem;
using Downtime = service::store_test;

TEST(OutageRecord, FileReadsBackWithWhereItWasSeen) {
    const struct {
        const char* name;
        std::string lines;
        long long lost, gateway_probes, gateway_replies;
        const char* seen;
        std::string gateway;
        std::optional<long long> end_ms;
    } cases[] = {
        {"beyond the gateway", "1000 105 -\n1105 1106 R 192.168.1.1\n2211 105 R 192.168.1.1\n", 3, 2, 2,
         "beyond the gateway", "192.168.1.1", std::nullopt},
        {"at the gateway, ended", "1000 105 -\n1105 1106 N fe80::1%eth0\n2211 E\n", 2, 1, 0, "at the gateway",
         "fe80::1%eth0", 2211},
        {"mixed", "1000 105 -\n1105 105 R 10.0.0.1\n1210 105 N 10.0.0.1\n", 3, 2, 1, "mixed", "10.0.0.1",
         std::nullopt},
        // The route changed its gateway: the new one's answers alone, never the old one's for it.
        {"a gateway that changed", "1000 105 -\n1105 105 R 10.0.0.1\n1210 105 N 10.0.0.2\n", 3, 1, 0, "at the gateway",
         "10.0.0.2", std::nullopt},
        {"name not resolved", "1000 105 -\n1105 105 H\n1210 105 H\n1315 105 X\n", 4, 0, 0, "name not resolved", "",
         std::nullopt},
        {"on the link", "1000 105 -\n1105 105 D\n1210 105 D\n", 3, 0, 0, "no gateway", "", std::nullopt},
        {"no route", "1000 105 -\n1105 105 X\n", 2, 0, 0, "no route", "", std::nullopt},
        {"a gateway it may not probe", "1000 105 -\n1105 105 U 203.0.113.1\n1210 105 U 203.0.113.1\n", 3, 0, 0,
         "gateway not asked", "203.0.113.1", std::nullopt},
        // Lines cut short by a full disk, or written by no one: left out.
        {"lines it cannot read", "1000 105 -\n1105 105 R\n1105 105 D x\n-5 105 -\n1210 105 Q\n12", 1, 0, 0,
         "no gateway", "", std::nullopt},
        // An end before the start is a clock set back: the outage ends where it began.
        {"an end before its start", "1000 105 -\n1105 105 D\n900 E\n", 2, 0, 0, "no gateway", "", 1000},
    };
    const std::string path = "/tmp/brindlemoor-outage-record-test.log";
    for (const auto& c : cases) {
        service::write_file(path, c.lines);
        const std::optional<outage_record> outage = read_outage_file(path.c_str());
        ASSERT_TRUE(outage) << c.name;
        EXPECT_EQ(outage->start_ms, 1000) << c.name;
        EXPECT_EQ(outage->lost, c.lost) << c.name;
        EXPECT_EQ(outage->gateway_probes, c.gateway_probes) << c.name;
        EXPECT_EQ(outage->gateway_replies, c.gateway_replies) << c.name;
        EXPECT_STREQ(where_seen(*outage), c.seen) << c.name;
        EXPECT_EQ(outage->gateway, c.gateway) << c.name;
        EXPECT_EQ(outage->end_ms, c.end_ms) << c.name;
    }
    service::write_file(path, "2211 E\n");
    EXPECT_FALSE(read_outage_file(path.c_str())) << "an end without a lost probe is no outage";
    fs::remove(path);
    EXPECT_FALSE(read_outage_file(path.c_str()));

    // What is written reads back as it was.
    outage_record written;
    std::string lines;
    for (const auto& [look, gateway] : {std::pair{gateway_look::not_asked, ""}, {gateway_look::answered, "10.1.1.1"},
                                        {gateway_look::silent, "10.1.1.1"}, {gateway_look::direct, ""}}) {
        add_lost_probe(written, 5000 + written.lost * 100, 100, look, gateway);
        lines += format_lost_probe(4900 + written.lost * 100, 100, look, gateway);
    }
    service::write_file(path, lines + format_outage_end(6000));
    const std::optional<outage_record> read = read_outage_file(path.c_str());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->lost, written.lost);
    EXPECT_EQ(read->last_end_ms, written.last_end_ms);
    EXPECT_EQ(read->gateway_probes, 2);
    EXPECT_EQ(read->direct_looks, 1);
    EXPECT_EQ(read->end_ms, 6000);
    fs::remove(path);
}

// The gateway that "ip route get" names for target, with "%" and its device where it is link-local;
// empty where it names none.
std::string gateway_ip_names(const char* target) {
    const std::string command = std::string("ip -o route get ") + target + " 2> /dev/null";
    std::FILE* ip = popen(command.c_str(), "r");
    char line[512] = {};
    const bool read = ip && std::fgets(line, sizeof line, ip);
    if (ip) pclose(ip);
    if (!read) return "";
    std::istringstream words(line);
    std::string word, via, dev;
    while (words >> word) {
        if (word == "via") words >> via;
        if (word == "dev") words >> dev;
    }
    if (via.starts_with("inet6 ")) via = via.substr(6);
    return via.starts_with("fe80:") ? via + "%" + dev : via;
}

// How route_to sees each target, as "how gateway-or-why" lines, in a network namespace of its own
// that the shell commands set up: a child process, so that the test's own stays as it was. With
// ip_too, each line ends with " = " and the gateway that "ip route get" names, asked in the same
// namespace.
std::string routes_in_a_namespace_of_its_own(const std::string& commands, const std::vector<const char*>& targets,
                                             bool ip_too = false) {
    int results[2];
    if (pipe(results) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        // Root makes a network namespace; any other user, a user namespace whose root it is first.
        if (unshare(CLONE_NEWNET) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
            service::write_file("/proc/self/setgroups", "deny");
            service::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            service::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (std::system(commands.c_str()) != 0) _exit(3);
        std::string lines;
        for (const char* target : targets) {
            const next_hop hop = route_to(target);
            const char* how[] = {"gateway", "direct", "none", "unresolved"};
            lines += std::string(how[static_cast<int>(hop.how)]) + " " + hop.gateway + hop.why +
                     (ip_too ? " = " + gateway_ip_names(target) : "") + "\n";
        }
        _exit(write(results[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 4);
    }
    close(results[1]);
    std::string lines;
    char block[4096];
    for (ssize_t n; (n = read(results[0], block, sizeof block)) > 0;) lines.append(block, static_cast<size_t>(n));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : "the child ended with " + std::to_string(status);
}

TEST(Route, TheKernelSaysHowItReachesAnAddress) {
    // A link 198.18.5.0/24 and 2001:db8:5::/64 (a veth pair) with a default gateway each, the IPv6 one
    // link-local; two routes to 198.18.9.0/24, the lower metric wins; a longer prefix inside it;
    // an unreachable range.
    const std::string link =
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
        "ip addr add 198.18.5.1/24 dev v0 && ip -6 addr add 2001:db8:5::1/64 dev v0 nodad && "
        "ip route add default via 198.18.5.254 && ip -6 route add default via fe80::1 dev v0 && "
        "ip route add 198.18.9.0/24 via 198.18.5.9 metric 10 && ip route add 198.18.9.0/24 via 198.18.5.10 metric 5 && "
        "ip route add 198.18.9.7/32 via 198.18.5.11 && ip route add unreachable 198.18.200.0/24";
    EXPECT_EQ(routes_in_a_namespace_of_its_own(link, {"198.19.1.1", "198.18.9.1", "198.18.9.7", "198.18.5.77",
                                                      "198.18.5.1", "127.0.0.1", "2001:db8:77::1", "2001:db8:5::9",
                                                      "2001:db8:5::1", "198.18.200.1"}),
              "gateway 198.18.5.254\n"
              "gateway 198.18.5.10\n"
              "gateway 198.18.5.11\n"
              "direct \n"
              "direct \n"
              "direct \n"
              "gateway fe80::1%v0\n"
              "direct \n"
              "direct \n"
              "none No route to host\n");
    // A host without a route: the kernel's own reason.
    EXPECT_EQ(routes_in_a_namespace_of_its_own("ip link set lo up", {"198.18.1.1", "2001:db8::1"}),
              "none Network is unreachable\nnone Network is unreachable\n");
    // Only a gateway on the host's own networks, private or link-local, is asked.
    for (const auto& [gateway, asked] :
         {std::pair{"192.168.1.1", true}, {"10.2.3.4", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
          {"169.254.7.1", true}, {"fe80::1%eth0", true}, {"fd12:3456::1", true}, {"2001:db8::1", false},
          {"198.18.1.254", false}, {"203.0.113.1", false}, {"not an address", false}})
        EXPECT_EQ(may_ask(gateway), asked) << gateway;
    // A name it cannot resolve, asked where no resolver can be reached.
    const std::string unknown = routes_in_a_namespace_of_its_own("ip link set lo up", {"no-such-host.invalid"});
    EXPECT_TRUE(unknown.starts_with("unresolved ") && unknown.size() > 12) << unknown;
}

TEST(Route, TheGatewayIsTheOneTheKernelWouldUse) {
    const std::string link = "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && "
                             "ip link set v0 up && ip addr add 198.18.5.1/24 dev v0 && "
                             "ip -6 addr add 2001:db8:5::1/64 dev v0 nodad && ";
    const struct {
        const char* name;
        std::string routes;
        std::vector<const char*> targets;
        std::string seen;  // as route_to sees each, and "ip route get"
    } cases[] = {
        {"a default in a table of its own, with a rule", "ip route add default via 198.18.5.254 table 100 && "
         "ip rule add to 198.19.0.0/16 lookup 100", {"198.19.1.1", "198.20.1.1"},
         "gateway 198.18.5.254 = 198.18.5.254\nnone Network is unreachable = \n"},
        {"IPv6, a main default and one of an unused table with a lower metric",
         "ip -6 route add default via fe80::1 dev v0 metric 1024 && "
         "ip -6 route add default via fe80::99 dev v0 metric 1 table 100", {"2001:db8:77::1"},
         "gateway fe80::1%v0 = fe80::1%v0\n"},
        {"a point-to-point link: its peer is the next hop", "ip addr add 198.18.7.1 peer 198.18.7.2/32 dev v0 && "
         "ip route add default dev v0", {"198.19.1.1", "198.18.7.2", "198.18.5.9"},
         "gateway 198.18.7.2 = \ndirect  = \ndirect  = \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routes_in_a_namespace_of_its_own(link + c.routes, c.targets, true), c.seen) << c.name;

    // A multipath default: of each target, the hop the kernel picks, as "ip route get" names it.
    std::vector<std::string> addresses;
    for (int i = 1; i <= 24; ++i) addresses.push_back("198.19." + std::to_string(i) + "." + std::to_string(i * 7));
    std::vector<const char*> targets;
    for (const std::string& address : addresses) targets.push_back(address.c_str());
    std::istringstream seen(routes_in_a_namespace_of_its_own(
        link + "ip route add default nexthop via 198.18.5.253 nexthop via 198.18.5.254", targets, true));
    std::set<std::string> hops;
    for (std::string line; std::getline(seen, line);) {
        const size_t equals = line.find(" = ");
        ASSERT_NE(equals, std::string::npos) << line;
        EXPECT_EQ("gateway " + line.substr(equals + 3), line.substr(0, equals)) << line;
        hops.insert(line.substr(equals + 3));
    }
    EXPECT_EQ(hops.size(), 2u) << "24 targets over two hops";
}

// A fake ping that answers its first probes and then none, until the test lets the line up again.
const std::string line_up = std::string(config::outage_path) + ".up";
std::string line_going_down_after(int replies) {
    return "n=$(count_call)\n"
           "if [ $n -gt " + std::to_string(replies) + " ] && [ ! -e '" + line_up + "' ]; then echo 'no answer'; exit 1; fi\n"
           "echo \"" + service::reply_line + "$n.5 ms\"\n";
}

// The probes without a reply in the probe times: N lines.
long long lost_in_probe_times() {
    long long lost = 0;
    for (const std::string& line : service::read_lines(config::probe_times_path)) lost += line.ends_with(" N");
    return lost;
}

// Lets the line up, and waits until the outage has ended.
void let_the_line_up() {
    service::write_file(line_up, "");
    EXPECT_TRUE(service::wait_until([] { return !fs::exists(config::outage_path); }));
}

TEST_P(Downtime, AnOutageAcrossTheTopOfTheHourIsOneRecord) {
    service::install_fake_ping(line_going_down_after(2));
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:59:59", .journal = true});
    ASSERT_TRUE(service::wait_for_rows(1, std::chrono::seconds(15)));
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, 5));
    let_the_line_up();
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<std::string> outages =
        service::query("SELECT start_utc < 1689332400, end_utc > 1689332400, lost_probes, seen, gateway IS NULL, "
                       "gateway_probes, gateway_replies FROM Outage");
    // The lost probes of the hour before, in its row, and those of this hour, in its sample log.
    long long lost = service::read_report_rows().at(0).loss_records;
    for (const std::string& record : service::read_lines(config::sample_log_path)) lost += record == "LOSS";
    EXPECT_EQ(outages, std::vector<std::string>{"1|1|" + std::to_string(lost) + "|no gateway|1|0|0"});
    EXPECT_EQ(service::query("SELECT count(*) FROM Outage WHERE end_utc - start_utc BETWEEN 0.1 * lost_probes AND "
                             "0.5 * lost_probes"),
              std::vector<std::string>{"1"})
        << "from its first lost probe's start to the first reply's";
    // Said once as the line goes down and once as it comes back, never a line a cycle.
    const std::vector<std::string> down = service::journal_lines_from("the line is down since ");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_TRUE(down[0].ends_with(": no reply from 127.0.0.1; it is on this host's link, with no gateway between"))
        << down[0];
    const std::vector<std::string> back = service::journal_lines_from("the line is back after ");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].ends_with(": " + std::to_string(lost) +
                                  " probes lost, down with no gateway between: the target is on this host's link"))
        << back[0];
    // On this host's link there is no gateway to ask: the fake ping probed the target alone.
    const service::report_row row = service::read_report_rows().at(0);
    EXPECT_EQ(service::fake_ping_calls(),
              static_cast<int>(service::read_lines(config::sample_log_path).size()) + row.valid + row.loss_records);
}

TEST_P(Downtime, ALostProbeAloneIsNoOutage) {
    service::install_fake_ping("n=$(count_call)\n"
                               "if [ $n -eq 3 ]; then exit 1; fi\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.journal = true});
    ASSERT_TRUE(service::wait_for_records(6));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_EQ(service::read_lines(config::sample_log_path).at(2), "LOSS");
    EXPECT_EQ(service::query("SELECT count(*) FROM Outage"), std::vector<std::string>{"0"});
    EXPECT_FALSE(fs::exists(config::outage_path));
    EXPECT_TRUE(service::journal_lines_from("the line is").empty());
}

// Kills the service in the middle of an outage, leaves cut_short at the end of the outage's file,
// and starts it again: the outage is taken up again, whole.
void take_up_an_outage_after_a_kill(const std::string& cut_short) {
    service::install_fake_ping(line_going_down_after(2));
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch first = service::start({.journal = true});
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, 6));
    ASSERT_EQ(kill(first.daemon, SIGKILL), 0);
    service::wait_for_exit(first.daemon);
    ASSERT_TRUE(service::wait_for_orphans());
    const size_t kept = service::read_lines(config::outage_path).size();
    service::write_file(config::outage_path, service::read_file(config::outage_path) + cut_short);

    // Back ten seconds later, as systemd restarts it, the line still down.
    const service::launch second = service::start({.fake_time = "2023-07-14 10:20:10", .journal = true});
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, kept + 3));
    // Each lost probe on a line of its own, begun with its start in milliseconds.
    for (const std::string& line : service::read_lines(config::outage_path)) EXPECT_EQ(line.find(' '), 13u) << line;
    let_the_line_up();
    ASSERT_EQ(service::stop(second.daemon), exit_service_done);

    const std::vector<std::string> outages = service::query("SELECT lost_probes, seen FROM Outage");
    ASSERT_EQ(outages.size(), 1u) << "one outage, taken up again";
    // Only the probe in flight at the kill may be missing.
    const long long lost = std::stoll(outages[0]), made = lost_in_probe_times();
    EXPECT_TRUE(lost == made || lost == made - 1) << lost << " of " << made;
    EXPECT_EQ(service::journal_lines_from("the line is down since ").size(), 1u);
    EXPECT_EQ(service::journal_lines_from("takes up the outage in progress since ").size(), 1u);
    EXPECT_EQ(service::journal_lines_from("the line is back after ").size(), 1u);
}

TEST_P(Downtime, AKillInTheMiddleOfAnOutageLosesNoneOfIt) { take_up_an_outage_after_a_kill(""); }

TEST_P(Downtime, APowerLossInTheMiddleOfAnOutageLosesNoneOfIt) {
    // The line of the probe in flight cut short, as a power loss may leave it.
    take_up_an_outage_after_a_kill("16893312");
    EXPECT_EQ(service::journal_lines_from("cut off the last 8 bytes of " + std::string(config::outage_path)).size(),
              1u);
}

TEST_P(Downtime, AnOutageTheDatabaseCannotTakeIsKeptAsideAndStoredLate) {
    service::install_fake_ping(line_going_down_after(2));
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.movable_clock = true, .journal = true});
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, 4));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(config::db_path, &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    let_the_line_up();
    service::wait_until([] { return !service::journal_lines_from("kept the outage of ").empty(); });
    const std::vector<std::string> kept = service::journal_lines_from("kept the outage of ");
    EXPECT_EQ(service::query("SELECT count(*) FROM Outage"), std::vector<std::string>{"0"});
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(service::journal());
    EXPECT_NE(kept[0].find(" aside, in " + std::string(config::outage_kept_prefix)), std::string::npos) << kept[0];

    // Tried again with the hours kept aside: about once a minute, not at the next cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(service::query("SELECT count(*) FROM Outage"), std::vector<std::string>{"0"});
    service::set_clock("2023-07-14 10:21:30");
    EXPECT_TRUE(service::wait_until(
        [] { return service::query("SELECT count(*) FROM Outage") == std::vector<std::string>{"1"}; }));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_EQ(service::journal_lines_from("stored the outage of ").size(), 1u);
    bool any_kept = false;
    for (const auto& entry : fs::directory_iterator(fs::path(config::outage_path).parent_path()))
        any_kept = any_kept || entry.path().string().starts_with(config::outage_kept_prefix);
    EXPECT_FALSE(any_kept);
}

TEST_P(Downtime, AnOutageThatEndsOnAFullDiskIsStoredWithEveryLostProbe) {
    // One file system of 1 MB for the log and the database, filled before the line goes down: the
    // outage's file, its end and the database all take nothing until the disk is freed.
    const fs::path sandbox = fs::path(config::status_path).parent_path().parent_path();
    const std::string line_down = sandbox / "line-down";
    service::install_fake_ping("n=$(count_call)\n"
                               "if [ -e '" + line_down + "' ]; then echo 'no answer'; exit 1; fi\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    const service::launch run = service::start(
        {.movable_clock = true, .journal = true, .log_dir_kib = 1024, .db_on_log_disk = true});
    ASSERT_GT(run.daemon, 0);
    const auto seen = [&](const std::string& path) { return service::seen_by(run.daemon, path); };
    const std::string filler = seen(fs::path(config::outage_path).parent_path() / "filler");
    // SQLite follows the link of /proc/PID/root to the host's own file: sqlite3 in the service's mounts.
    const auto query = [&](const std::string& sql) {
        const std::string out = fs::path(line_down).parent_path() / "query-output";
        std::system((service::in_mounts_of(run.daemon) + "sqlite3 -cmd '.timeout 5000' '" +
                     config::db_path + "' '" + sql + "' > '" + out + "'").c_str());
        return service::read_lines(out);
    };
    ASSERT_TRUE(service::wait_for_records(0) && service::wait_for_lines(seen(config::sample_log_path), 3));
    ASSERT_EQ(std::system(("dd if=/dev/zero of='" + filler + "' bs=4096 2> /dev/null").c_str()) == 0, false)
        << "dd fills the disk, and says so";
    service::write_file(line_down, "");
    const int calls = service::fake_ping_calls();
    ASSERT_TRUE(service::wait_until([&] { return service::fake_ping_calls() >= calls + 12; }));
    fs::remove(line_down);
    ASSERT_TRUE(service::wait_until([] { return !service::journal_lines_from("kept the outage of ").empty(); }))
        << testing::PrintToString(service::journal());
    EXPECT_EQ(query("SELECT count(*) FROM Outage"), std::vector<std::string>{"0"});

    // Freed a minute later: the outage is stored from memory, whatever its file could hold.
    fs::remove(filler);
    service::set_clock("2023-07-14 10:21:30");
    ASSERT_TRUE(service::wait_until(
        [&] { return query("SELECT count(*) FROM Outage") == std::vector<std::string>{"1"}; }))
        << testing::PrintToString(service::journal());
    // Every probe time is in its file by now, but the one in flight.
    ASSERT_TRUE(service::wait_until([&] {
        return static_cast<int>(service::read_lines(seen(config::probe_times_path)).size()) + 1 >=
               service::fake_ping_calls();
    }));
    const std::vector<std::string> outage =
        query("SELECT lost_probes, CAST(round(start_utc * 1000) AS INTEGER), CAST(round(end_utc * 1000) AS INTEGER) "
              "FROM Outage");
    long long lost = 0, start = 0, end = 0;
    ASSERT_EQ(std::sscanf(outage.at(0).c_str(), "%lld|%lld|%lld", &lost, &start, &end), 3);
    long long made = 0;
    for (const std::string& line : service::read_lines(seen(config::probe_times_path))) {
        const long long at = std::stoll(line);
        made += at >= start && at < end && line.ends_with(" N");
    }
    EXPECT_GE(made, 10);
    EXPECT_EQ(lost, made);
    bool any_kept = false;
    for (const auto& entry : fs::directory_iterator(seen(fs::path(config::outage_path).parent_path())))
        any_kept = any_kept || entry.path().filename().string().starts_with(fs::path(config::outage_kept_prefix).filename().string());
    EXPECT_FALSE(any_kept) << "the file kept aside goes once its outage is stored";
    service::write_file(seen(config::status_path), "STOP");
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done);
}

TEST_P(Downtime, ALostRouteIsAnOutageAndAProbeThatCannotProbeStopsIt) {
    // Probes 3 to 8 find no route, as ping says it; 9 to 11 cannot probe at all; then replies.
    service::install_fake_ping("n=$(count_call)\n"
                               "if [ $n -ge 3 ] && [ $n -le 8 ]; then echo 'ping: connect: Network is unreachable' >&2; "
                               "exit 2; fi\n"
                               "if [ $n -ge 9 ] && [ $n -le 11 ]; then echo 'ping: socket: Operation not permitted' >&2; "
                               "exit 2; fi\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.journal = true});
    ASSERT_TRUE(service::wait_for_records(14));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    ASSERT_GE(times.size(), 14u);
    for (size_t i = 2; i < 8; ++i) EXPECT_TRUE(times[i].ends_with(" N")) << "lost, not failed: " << times[i];
    for (size_t i = 8; i < 11; ++i) EXPECT_TRUE(times[i].ends_with(" F ping: socket: Operation not permitted")) << times[i];
    // One outage of the six lost probes, ended where probing stopped, never "the line is back".
    EXPECT_EQ(service::query("SELECT lost_probes FROM Outage"), std::vector<std::string>{"6"});
    const long long failed_from = std::stoll(times[8]);
    EXPECT_EQ(service::query("SELECT CAST(round(end_utc * 1000) AS INTEGER) FROM Outage"),
              std::vector<std::string>{std::to_string(failed_from)});
    EXPECT_TRUE(service::journal_lines_from("the line is back").empty()) << testing::PrintToString(service::journal());
    const std::vector<std::string> stopped = service::journal_lines_from("probing stopped: ");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_TRUE(stopped[0].starts_with("probing stopped: ping: socket: Operation not permitted; the line was down for "))
        << stopped[0];
    EXPECT_TRUE(stopped[0].find(": 6 probes lost, down ") != std::string::npos) << stopped[0];
    EXPECT_EQ(service::journal_lines_from("probes fail: ping: socket: Operation not permitted").size(), 1u);
}

TEST_P(Downtime, ALogFileSystemGoneReadOnlyFailsTheProbesNotTheLine) {
    // From probe 3 on ping finds no route; then the log's file system goes read-only, as one does
    // after an error of its disk: the shell can make none of ping's output files, and runs no ping.
    service::install_fake_ping("n=$(count_call)\n"
                               "if [ $n -ge 3 ]; then echo 'ping: connect: Network is unreachable' >&2; exit 2; fi\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.journal = true, .private_mounts = true});
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, 3));
    const std::string log_dir = fs::path(config::outage_path).parent_path();
    ASSERT_TRUE(service::make_read_only_for(run.daemon, log_dir));
    const bool failing = service::wait_until([] { return !service::journal_lines_from("probes fail: ").empty(); });
    ASSERT_EQ(std::system((service::in_mounts_of(run.daemon) + "umount --lazy " + log_dir).c_str()), 0);
    ASSERT_TRUE(failing) << "the probes were taken for ping's: " << testing::PrintToString(service::journal());
    // Writable again, the line still without a route: the next outage has a file of its own, not
    // the one of the outage stored while it could not be removed.
    ASSERT_TRUE(service::wait_until([] { return !service::journal_lines_from("probes work again").empty(); }));
    ASSERT_TRUE(service::wait_for_lines(config::outage_path, 3));
    const std::vector<std::string> stored_end = service::query("SELECT CAST(end_utc * 1000 AS INTEGER) FROM Outage");
    ASSERT_EQ(stored_end.size(), 1u);
    EXPECT_GE(std::stoll(service::read_lines(config::outage_path).at(0)), std::stoll(stored_end[0]));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::string cause = "cannot write " + std::string(config::last_ping_errors_path) + ": Read-only file system";
    EXPECT_EQ(service::journal_lines_from("probes fail: "), std::vector<std::string>{"probes fail: " + cause});
    const std::vector<std::string> stopped = service::journal_lines_from("probing stopped: ");
    ASSERT_EQ(stopped.size(), 1u) << testing::PrintToString(service::journal());
    EXPECT_TRUE(stopped[0].starts_with("probing stopped: " + cause + "; the line was down for ")) << stopped[0];
    EXPECT_EQ(service::query("SELECT count(*), min(lost_probes) >= 2 FROM Outage"), std::vector<std::string>{"1|1"});
}

TEST_P(Downtime, OutagesKeptAsideByAnEarlierRunAreStoredOrNamedNeverLost) {
    // Files of outages kept aside by a run that stopped before the database took them: whole; cut
    // short before its end by a full disk; a second one of the same start; one that holds none.
    const std::string kept = config::outage_kept_prefix;
    const long long start = service::utc_ms("2023-07-14 09:00:00");
    const std::string lost = format_lost_probe(start, 1100, gateway_look::not_asked, "") +
                             format_lost_probe(start + 1100, 1100, gateway_look::direct, "");
    service::write_file(kept + std::to_string(start) + ".log", lost + format_outage_end(start + 5000));
    service::write_file(kept + std::to_string(start + 60'000) + ".log",
                        format_lost_probe(start + 60'000, 1100, gateway_look::not_asked, "") +
                            format_lost_probe(start + 61'100, 1100, gateway_look::direct, ""));
    service::write_file(kept + std::to_string(start + 120'000) + "-2.log",
                        format_lost_probe(start + 120'000, 1100, gateway_look::not_asked, "") +
                            format_lost_probe(start + 121'100, 1100, gateway_look::direct, "") +
                            format_outage_end(start + 125'000));
    const std::string empty = kept + std::to_string(start + 180'000) + ".log";
    service::write_file(empty, "");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.journal = true});
    ASSERT_TRUE(service::wait_for_records(2));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    EXPECT_EQ(service::query("SELECT CAST(round((start_utc - 1689325200) * 1000) AS INTEGER), "
                             "CAST(round((end_utc - 1689325200) * 1000) AS INTEGER), lost_probes FROM Outage "
                             "ORDER BY start_utc"),
              (std::vector<std::string>{"0|5000|2", "60000|62200|2", "120000|125000|2"}))
        << "the one cut short ends at its last lost probe";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(kept).parent_path()))
        if (entry.path().string().starts_with(kept)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{empty}) << "only the file that holds no outage stays";
    EXPECT_EQ(service::journal_lines_from("keeps " + empty + ", which holds no outage it can store").size(), 1u)
        << testing::PrintToString(service::journal());
    EXPECT_EQ(service::journal_lines_from("the outage of ").size(), 1u) << "the one that lacked its end";
}

STORE_TESTS(Downtime);

}  // namespace
