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
