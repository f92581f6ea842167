// What happens at fork, for every module of the record manager, in one
// place: one pthread_atfork whose handlers do each module's part.
//  - The upkeep thread (from its first start): the fork waits until no
//    request is under way and the thread is out of SQLite, with the request
//    lock and the thread's lock taken, so that the child's copy of every
//    connection is between two calls and neither lock is copied held; the
//    child keeps no thread and starts one anew when it needs it
//    (rm_upkeep_before_fork and the others, upkeep.h).
//  - The requests (from the first request): a child inherits its parent's
//    blocks and connections but none of the locks that make them safe to use.
//    At once it closes its copies of the descriptors that carry the files'
//    locks and claims (rm_drop_inherited_descriptors, identity.h), so that a
//    child that never makes a request keeps no file open after its parent
//    closed it; its first request then forgets its parent's blocks and
//    connections (rm_fork_inherited), whose copies are closed without a
//    checkpoint, which is the parent's to make (rm_connection, connection.h).
// In the child, the requests' part runs before the upkeep thread's.
#pragma once

// Turns on the upkeep thread's part; called when the thread first starts.
void rm_fork_watch_upkeep();
// Turns on the requests' part; called at the start of every request.
void rm_fork_watch_requests();
// In a child made by fork: true once, at its first request, when it still
// holds its parent's blocks and connections, which it then forgets.
bool rm_fork_inherited();
