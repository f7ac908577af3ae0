// Exit statuses of the brindlemoor command.
#pragma once

inline constexpr int exit_service_done = 0;   // the background process ends
inline constexpr int exit_fork_failed = 1;    // no background process was started
inline constexpr int exit_started = 2;        // the launcher has started the service
inline constexpr int exit_unexpected = 3;     // create_daemon gave an unknown result
