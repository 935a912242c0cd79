// Start-up and the command line.
#pragma once

void usage(const char* prog);
// Everything main() does: start-up, then the command. Returns the exit status.
int agent_main(int argc, char** argv);
