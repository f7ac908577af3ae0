// Exit statuses of the brindlemoor command.
#pragma once

inline constexpr int exit_service_done = 0;   // the background process ends: the stop switch said so
inline constexpr int exit_service_failed = 1;  // the background process ends for a failure
inline constexpr int exit_not_started = 1;     // no background process was started, or it could not start
inline constexpr int exit_started = 2;        // the launcher has started the service, and it is ready
inline constexpr int exit_unexpected = 3;     // create_daemon gave an unknown result
