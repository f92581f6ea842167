// File search along a PATH-style list: the path under which a file can be
// opened.
//
// A name that contains '/' is taken unchanged. A bare name is looked for in
// the current directory first, then in each directory of the list (':'
// separates them; empty entries are skipped), as "directory/name". When no
// directory holds it, the result is the name itself. Paths may be as long as
// this platform allows (PATH_MAX); a candidate that would not fit is skipped,
// never cut short, and a name too long for the result is returned as the
// caller's own text. The result lives in a static buffer until the next call.
// Single-threaded.
#pragma once

const char *find_in_path(const char *name, const char *search_list);
