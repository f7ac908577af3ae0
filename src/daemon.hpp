// Process control: detaching, the work loop, the stop switch, the probe and the hour gate.
#pragma once

// Forks. Returns -1 if the fork failed, 1 in the launching process, and 0 in the new background
// process once it is prepared: mask 0, working directory "/", descriptors 0-2 on the null device
// and every other inherited descriptor closed, but for a pipe back to the launcher.
int create_daemon();

// In the launching process: waits until the background process is ready, its pid file written
// and its database open. Returns false, having said why on standard error, if it could not start.
bool wait_until_ready();

// The service body: writes the pid file and opens the report database, tells the launcher, then
// runs work cycles until the control file says stop. Returns true then, and false at once if the
// database cannot be opened.
bool daemon_work();

// Reads the control file. Returns 0 to stop (it begins with "STOP", or cannot be opened), else 1.
int check_keep_working();

// Probes the target once and appends one record, a latency or a loss, to the sample log.
void ping_request();

// Advances the hour gate by one cycle in this minute of the hour. Returns true when the cycle must
// store the hour's row: the first cycle of minute 0 while armed (flag not 0), which disarms it.
// Any other minute re-arms it.
bool step_hour_gate(int& flag, int minute);

// The hour gate: at the first cycle that ends in a later hour than the sample log's first probe
// (without a log, the first cycle of minute 0), stores the log's hour as its row and removes the
// log, or keeps the hour aside if the database cannot take it. In other cycles, about once a
// minute, stores the hours kept aside.
void send_check();
