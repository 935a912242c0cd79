// The scheduled scans: the quick scan of the places where files arrive and
// the full scan of the places where users keep them.
#pragma once

void do_quick_scan();
void do_full_scan();
