-- The tables of brindlemoor's report database. brindlemoor makes them itself, and brings the
-- tables of an older version up to this layout: it adds the tables, columns and indexes missing
-- here, and marks the file with its layout (PRAGMA user_version) and as brindlemoor's own (PRAGMA
-- application_id). Run by hand with sqlite3, this file makes the tables without that mark,
-- which brindlemoor then adds.

-- One row per hour, inserted by brindlemoor at the top of the hour. A row stamped with hour H
-- of a date sums the probes of the hour before H (in local time). The table is the operator's:
-- made beforehand, it may have any column names and declared types, as long as it has these
-- eight columns in this order. brindlemoor fills and reads them by position, makes the table
-- only where it is missing, and never changes it.
CREATE TABLE IF NOT EXISTS HourlyReport (
    max_latency_ms  REAL,              -- largest round-trip time; NULL in an hour without a reply
    min_latency_ms  REAL,              -- smallest round-trip time, never above 100; NULL likewise
    mean_latency_ms REAL,              -- mean round-trip time; NULL likewise
    over_100ms      INTEGER NOT NULL,  -- replies slower than 100 ms
    losses          INTEGER NOT NULL,  -- probes without a reply
    replies         INTEGER NOT NULL,  -- valid replies (0.1 ms or more)
    report_date     TEXT    NOT NULL,  -- local date of the insertion, as Y-M-D without leading zeros
    report_hour     INTEGER NOT NULL   -- local hour of the insertion, 0 to 23
);

-- The distribution of each hour's valid latencies, stored by brindlemoor right after the hour's
-- row of HourlyReport, in the same transaction. It belongs to the row of the same date, hour,
-- replies and losses: a VACUUM, a .dump and its restore renumber the rows of HourlyReport, which
-- has no key of its own, so report_rowid is kept only as it was when stored. The percentiles are
-- by nearest rank (the p90 is the smallest latency with at least 90 % of the hour's at or below
-- it), read from the histogram, within half a percent.
-- An hour without a valid reply has NULL for every latency and an empty histogram. Beside them,
-- the time of the hour's probes: each probe's cycle lasts from its start to the end of the pause
-- after it, and cycles that follow each other cover the hour. Rows from before these columns
-- have NULL in them; times are Unix seconds and durations seconds, to the millisecond.
CREATE TABLE IF NOT EXISTS HourlyDistribution (
    report_rowid      INTEGER NOT NULL,  -- rowid of the row of HourlyReport when it was stored
    stamp_utc         INTEGER NOT NULL,  -- the top of the hour whose row it is, in Unix seconds
    utc_offset_s      INTEGER NOT NULL,  -- the local time's offset east of UTC then, seconds
    median_latency_ms REAL,
    p90_latency_ms    REAL,
    p95_latency_ms    REAL,
    p99_latency_ms    REAL,
    stddev_latency_ms REAL,              -- standard deviation of the valid latencies
    jitter_ms         REAL,              -- mean absolute difference of successive valid replies
    -- The valid latencies counted in buckets whose bounds grow by 1 %: bucket i holds those from
    -- 0.1 * 1.01^i ms up to 0.1 * 1.01^(i+1) ms, for i from 0 to 1851 (the last one, all from
    -- 10^7 ms on). Written as runs of neighbouring buckets separated by ';', each the index of its
    -- first bucket, ':', and the counts of its buckets in order separated by ',': '1040:2,0,7;1102:1'
    -- holds 2 latencies in bucket 1040, 7 in bucket 1042 and 1 in bucket 1102. Two histograms
    -- merge by adding the counts of each bucket.
    histogram         TEXT    NOT NULL,
    first_probe_utc   REAL,              -- when the hour's first probe started
    last_probe_utc    REAL,              -- when its last cycle ended
    probe_s           REAL,              -- the time its cycles covered
    -- The line down: the time in runs of two or more probes in a row without a reply, each from
    -- its first probe's start to its last cycle's end. A single lost probe is not downtime.
    down_s            REAL,
    no_reply_s        REAL,              -- the time in every cycle without a reply, single ones too
    longest_gap_start_utc REAL,          -- the start of the longest run of probes without a reply
    longest_gap_s     REAL,              -- and its length
    -- Probes that could not probe (ping missing or not allowed, killed, a probe that could not be
    -- started), and their time: neither the line's loss nor downtime.
    failed_probes     INTEGER,
    failed_s          REAL,
    last_failure      TEXT,              -- why the latest of them failed; NULL where none did
    min_latency_ms    REAL,              -- the smallest valid latency, whatever it is
    -- Its row of HourlyReport, by the values that no renumbering changes.
    report_date       TEXT,
    report_hour       INTEGER,
    replies           INTEGER,
    losses            INTEGER,
    -- Probes that left no record, neither a reply nor a loss: the disk was full, and so was the
    -- memory that holds what it cannot take, two hours of probes.
    dropped_probes    INTEGER
);
CREATE INDEX IF NOT EXISTS HourlyDistributionByRow
    ON HourlyDistribution (report_date, report_hour, replies, losses);
-- The hours of a window, and whether the hour that a sample log began is stored already.
CREATE INDEX IF NOT EXISTS HourlyDistributionByStamp ON HourlyDistribution (stamp_utc);
CREATE INDEX IF NOT EXISTS HourlyDistributionByFirstProbe ON HourlyDistribution (first_probe_utc);

-- One row per outage: a run of two or more probes in a row without a reply, the same runs that
-- make the hours' downtime, stored once it ends, however many hours it spans. While the line was
-- down, each cycle also asked the gateway of the route to the target whether it answered (one
-- echo request, a second's wait). Times are Unix seconds, to the millisecond.
CREATE TABLE IF NOT EXISTS Outage (
    start_utc       REAL    NOT NULL,  -- the start of its first lost probe
    -- The start of the probe that ended it (a reply, or a probe that could not probe); the end of
    -- its last lost probe's cycle where the service stopped during it and came back more than a
    -- minute later.
    end_utc         REAL    NOT NULL,
    lost_probes     INTEGER NOT NULL,
    -- Where it was seen: 'beyond the gateway' (the gateway answered every time it was asked), 'at
    -- the gateway' (it never answered), 'mixed', 'no gateway' (the target is on the host's own
    -- link), 'no route' (the host had no route to the target), 'name not resolved' (the target's
    -- name could not be resolved) or 'gateway not asked' (the gateway is on none of the networks
    -- the service may probe).
    seen            TEXT    NOT NULL,
    gateway         TEXT,              -- the gateway, the latest if it changed; NULL if none
    gateway_probes  INTEGER NOT NULL,  -- how often that gateway was asked
    gateway_replies INTEGER NOT NULL   -- and how often it answered
);
-- An outage is stored once, and the outages of a window are found by their starts: those from as
-- long before it as the longest lasted, which the second index tells.
CREATE UNIQUE INDEX IF NOT EXISTS OutageByStart ON Outage (start_utc);
CREATE INDEX IF NOT EXISTS OutageByLength ON Outage (end_utc - start_utc);
