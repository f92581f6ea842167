// What happens when the process is stopped from the terminal (SIGTSTP, Ctrl-Z,
// when the program leaves it to its default) and continued. A stop must find
// the process between two requests with its snapshots ended, so that a
// stopped process holds no lock and keeps no other process's log from
// restarting: during a request, the stop waits for the request's end; between
// two, the upkeep thread ends every snapshot and every transaction of the
// caller (rm_upkeep_hold_for_stop, upkeep.h), the handler waiting a moment for
// it, and only then does the process stop. When it is continued, the thread
// goes on. (SIGSTOP cannot be caught: a process stopped so holds what it held
// until it goes on.) Used inside the record manager only.
#pragma once

// Takes Ctrl-Z, unless the program has a use of its own for it. Called once,
// when the upkeep thread first starts.
void rm_watch_terminal_stops();

// A request's start, before it asks for the request lock, and its end, after
// it let go of it. A stop from the terminal that comes during a request waits
// for its end, when every snapshot is ended and the process stops.
void rm_request_begins();
void rm_request_ends();
