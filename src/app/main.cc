/*
 * Entry point: exits with whatever agent_main returns for the arguments.
 */
#include "app/cli.h"

int main(int argc, char** argv) { return agent_main(argc, argv); }
