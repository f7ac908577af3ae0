-- One row per hour, inserted by brindlemoor at the top of the hour. A row stamped with hour H
-- of a date sums the probes of the hour before H (in local time). The service fills the
-- columns by position.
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
-- row of HourlyReport. The percentiles are by nearest rank (the p90 is the smallest latency with
-- at least 90 % of the hour's at or below it), read from the histogram, within half a percent.
-- An hour without a valid reply has NULL for every latency and an empty histogram.
CREATE TABLE IF NOT EXISTS HourlyDistribution (
    report_rowid      INTEGER NOT NULL,  -- rowid of the row of HourlyReport it belongs to
    stamp_utc         INTEGER NOT NULL,  -- when it was stored, in Unix seconds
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
    histogram         TEXT    NOT NULL
);
