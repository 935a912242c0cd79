// The places where files arrive on a host: one table shared by the realtime
// watches, the quick scan and the rule that decides whether a heuristic
// verdict moves its file.
#pragma once

#include <string>
#include <vector>

// The arrival places, in this order: /tmp, /var/tmp, /root/Downloads,
// /root/Desktop, then Downloads and Desktop of every directory in /home, in
// directory order (hidden entries included: a user's home may have any name;
// links in /home are passed over). Read afresh at every call.
std::vector<std::string> arrival_roots();

// True when `path`, made canonical (absolute, resolved as text), is an
// arrival place or lies below one.
bool in_arrival_place(const char* path);
