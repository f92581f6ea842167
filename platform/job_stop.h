// Stopping the process as a stop from the terminal (SIGTSTP) does by default,
// for the handlers that must do something first: the terminal presenter gives
// the terminal back, the record manager lets a request under way end.
#pragma once

// Stops the process as SIGTSTP's default action does, and returns once it is
// continued; the handler of SIGTSTP is the same afterwards. Async-signal-safe.
// `in_handler`: called from a handler of SIGTSTP, in which SIGTSTP is blocked;
// it is unblocked for the stop and blocked again after it.
void pc_stop_as_by_default(bool in_handler);
