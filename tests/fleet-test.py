#!/usr/bin/env python3
"""A fleet of three hosts under a real Prometheus, with the rules and dashboard of monitoring/.

Each host is a node_exporter on an address of its own on loopback, serving the textfile that the
report wrote from the host's own database, linked in as the install links it:
"outage" had 20 minutes down in its latest hour, "failing" could not probe for half of it, and
"calm" is well. Prometheus scrapes them and evaluates the rules every second. Through its HTTP
API: every target is up, each host has its own alerts and calm none, and every query of the
dashboard answers with one series per host. Everything runs in a network namespace of its own,
with Debian's Prometheus and node_exporter, whatever else the host runs.

    tests/fleet-test.py REPORT_COMMAND PID_FILE

PID_FILE is the build's pid file, where the report looks for a running service.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

if os.environ.get("BRINDLEMOOR_SANDBOXED") != "1":
    os.execvpe("unshare", ["unshare", "--net", sys.executable, *sys.argv],
               {**os.environ, "BRINDLEMOOR_SANDBOXED": "1"})

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MONITORING = os.path.join(SOURCE_DIR, "monitoring")
PROMETHEUS = "http://127.0.0.1:9090"
NOT_ALLOWED = "ping: socket: Operation not permitted"

# Each host's latest hour of 3600 one-second probes, and the alerts it must raise.
HOSTS = {
    "outage": {"address": "127.0.0.2", "replies": 2400, "losses": 1200, "down_s": 1200.0, "failed": 0,
               "alerts": {"BrindlemoorOutage", "BrindlemoorHighLoss"}},
    "failing": {"address": "127.0.0.3", "replies": 1800, "losses": 1800, "down_s": 0.0, "failed": 1800,
                "alerts": {"BrindlemoorNotProbing"}},
    "calm": {"address": "127.0.0.4", "replies": 3597, "losses": 3, "down_s": 0.0, "failed": 0,
             "alerts": set()},
}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def insert_hour(db, stamp, replies, losses, down_s, failed):
    """Stores the hour that ends at stamp as the service does, its losses counting the failed probes."""
    day = time.gmtime(stamp)
    date, hour = f"{day.tm_year}-{day.tm_mon}-{day.tm_mday}", day.tm_hour
    start = stamp - 3600
    no_reply_s = float(losses - failed)
    db.execute("INSERT INTO HourlyReport VALUES (48.0, 10.2, 12.1, 0, ?, ?, ?, ?)", (losses, replies, date, hour))
    db.execute(
        "INSERT INTO HourlyDistribution (report_rowid, stamp_utc, utc_offset_s, median_latency_ms, p90_latency_ms,"
        " p95_latency_ms, p99_latency_ms, stddev_latency_ms, jitter_ms, histogram, first_probe_utc,"
        " last_probe_utc, probe_s, down_s, no_reply_s, longest_gap_start_utc, longest_gap_s, failed_probes,"
        " failed_s, last_failure, min_latency_ms, report_date, report_hour, replies, losses)"
        " VALUES (last_insert_rowid(), ?, 0, 11.8, 13.5, 14.9, 21.0, 2.1, 0.9, ?, ?, ?, 3600.0, ?, ?, ?, ?, ?, ?, ?,"
        " 10.2, ?, ?, ?, ?)",
        (stamp, f"479:{replies}", start, stamp, down_s, no_reply_s, start + 600 if down_s else None, down_s or None,
         failed, float(failed), NOT_ALLOWED if failed else None, date, hour, replies, losses))


def write_metrics(report, work, name, host):
    """A day of calm hours and the host's latest hour, as the metrics' service writes and links them."""
    state = os.path.join(work, name, "state")
    textfiles = os.path.join(work, name, "textfiles")
    os.makedirs(os.path.join(state, "metrics"))
    os.makedirs(textfiles)
    db_path = os.path.join(state, "brindlemoor.db")
    latest = int(time.time()) // 3600 * 3600
    with sqlite3.connect(db_path) as db:
        with open(os.path.join(SOURCE_DIR, "schema", "hourly-report.sql")) as schema:
            db.executescript(schema.read())
        for stamp in range(latest - 23 * 3600, latest, 3600):
            insert_hour(db, stamp, 3597, 3, 0.0, 0)
        insert_hour(db, latest, host["replies"], host["losses"], host["down_s"], host["failed"])
    metrics = os.path.join(state, "metrics", "brindlemoor.prom")
    subprocess.run([report, "--db", db_path, "--sample-log", os.path.join(state, "all-ping.log"),
                    "--format", "prometheus", "--output", metrics], check=True, env={**os.environ, "TZ": "UTC"})
    os.symlink(metrics, os.path.join(textfiles, "brindlemoor.prom"))
    return textfiles


def api(path, **query):
    """The data of a Prometheus API answer; fails on an error."""
    url = f"{PROMETHEUS}/api/v1/{path}?{urllib.parse.urlencode(query)}"
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            body = json.load(answer)
    except urllib.error.HTTPError as error:
        body = json.load(error)
    if body.get("status") != "success":
        fail(f"{path} {query}: {body.get('errorType')}: {body.get('error')}")
    return body["data"]


def wait_for(what, check, timeout_s=60):
    """Waits until check() returns something true, and returns it."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            result = check()
        except OSError:
            result = None
        if result:
            return result
        time.sleep(0.5)
    fail(f"no {what} within {timeout_s} s")


def firing(hosts):
    """The alerts firing now, by host."""
    by_host = {name: set() for name in hosts}
    name_of = {host["address"]: name for name, host in hosts.items()}
    for alert in api("alerts")["alerts"]:
        if alert["state"] == "firing":
            by_host[name_of[alert["labels"]["instance"].split(":")[0]]].add(alert["labels"]["alertname"])
    return by_host


def check_alerts(hosts):
    expected = {name: host["alerts"] for name, host in hosts.items()}
    wait_for("alerts as expected", lambda: firing(hosts) == expected, timeout_s=30)
    # Some evaluations later, nothing more has come; each alert has a severity and names its host.
    time.sleep(3)
    if firing(hosts) != expected:
        fail(f"the alerts changed to {firing(hosts)}, not {expected}")
    for alert in api("alerts")["alerts"]:
        instance = alert["labels"]["instance"]
        for text in ("summary", "description"):
            if instance not in alert["annotations"].get(text, ""):
                fail(f"{alert['labels']['alertname']}'s {text} does not name {instance}: {alert['annotations']}")
        if alert["labels"].get("severity") not in ("warning", "critical"):
            fail(f"{alert['labels']['alertname']} has no severity")
    for name, alerts in expected.items():
        print(f"{name}: {', '.join(sorted(alerts)) or 'no alert'}")


def dashboard_queries(dashboard, all_hosts):
    """Each query of the dashboard's panels with its panel, the host variable as all_hosts."""
    for panel in dashboard["panels"]:
        if not panel.get("fieldConfig", {}).get("defaults", {}).get("unit"):
            fail(f"panel '{panel['title']}' has no unit")
        # A data source of the importer's choice, never one of the machine it was made on.
        if panel["datasource"]["uid"] != "${datasource}":
            fail(f"panel '{panel['title']}' is tied to data source {panel['datasource']}")
        for target in panel["targets"]:
            yield panel, target, target["expr"].replace("$host", all_hosts)


def check_dashboard(hosts):
    with open(os.path.join(MONITORING, "brindlemoor-dashboard.json")) as file:
        dashboard = json.load(file)
    addresses = {host["address"] for host in hosts.values()}
    variable = next(v for v in dashboard["templating"]["list"] if v["name"] == "host")
    metric = variable["query"]["query"].removeprefix("label_values(").split(",")[0]
    values = api("label/instance/values", **{"match[]": metric})
    if {value.split(":")[0] for value in values} != addresses:
        fail(f"the host variable offers {values}")
    now = time.time()
    count = 0
    for panel, target, expr in dashboard_queries(dashboard, variable["allValue"]):
        if target.get("instant"):
            result = api("query", query=expr, time=now)["result"]
        else:
            result = api("query_range", query=expr, start=now - 60, end=now, step=5)["result"]
        instances = [series["metric"].get("instance", "").split(":")[0] for series in result]
        if sorted(instances) != sorted(addresses):
            fail(f"'{panel['title']}' {target['refId']}: {expr} gives series of {instances}, not one per host")
        count += 1
    print(f"{count} queries of {len(dashboard['panels'])} panels, each with one series per host")


def start(command, log_path):
    with open(log_path, "w") as log:
        return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)


def main():
    report, pid_file = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp()
    processes = []
    try:
        # A running service, as the report sees one: a process of its name in its pid file.
        shutil.copy("/bin/sleep", os.path.join(work, "brindlemoor"))
        processes.append(subprocess.Popen([os.path.join(work, "brindlemoor"), "600"]))
        os.makedirs(os.path.dirname(pid_file), exist_ok=True)
        with open(pid_file, "w") as file:
            file.write(f"{processes[-1].pid}\n")

        for name, host in HOSTS.items():
            textfiles = write_metrics(report, work, name, host)
            processes.append(start(["/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                                    "--collector.textfile", f"--collector.textfile.directory={textfiles}",
                                    f"--web.listen-address={host['address']}:9100"],
                                   os.path.join(work, name, "exporter.log")))
        targets = ", ".join(f"'{host['address']}:9100'" for host in HOSTS.values())
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as file:
            file.write(f"global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                       f"rule_files:\n  - {os.path.join(MONITORING, 'brindlemoor.rules.yml')}\n"
                       f"scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: [{targets}]\n")
        processes.append(start(["/usr/bin/prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                                "--web.listen-address=127.0.0.1:9090"], os.path.join(work, "prometheus.log")))

        print("== every target up")
        wait_for("targets up", lambda: [t["health"] for t in api("targets")["activeTargets"]] == ["up"] * len(HOSTS))
        # Scraped a few times, so that a range query has samples to show.
        wait_for("a sample of each host", lambda: len(api("query", query="brindlemoor_hour_probes")["result"]) == 3)
        print("== the alerts of each host")
        check_alerts(HOSTS)
        print("== the dashboard's queries")
        check_dashboard(HOSTS)
    except SystemExit:
        for log in ["prometheus.log"] + [os.path.join(name, "exporter.log") for name in HOSTS]:
            path = os.path.join(work, log)
            if os.path.exists(path):
                with open(path) as file:
                    print(f"--- {log}\n{file.read()[-3000:]}", file=sys.stderr)
        raise
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait()
        if os.path.exists(pid_file):
            os.remove(pid_file)
        shutil.rmtree(work)

    print("1 passed, 0 failed")


main()
