#include <string>
#include <vector>

#include "server/cli.h"

// Passes the arguments after the program name to server_main.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return server_main(args);
}
