// The console's command-line side: `ruvuvaro-server user
// add|list|remove|passwd|unlock`,
// which is how the first administrator comes to be (there is never a
// default password).
#pragma once

#include <string>
#include <vector>

#include "server/console_store.h"

struct UserCommand {
  std::string verb;  // add, list, remove, passwd, unlock
  std::string name;
  Role role = Role::viewer;
  std::string password;
};

// Reads "add NAME" (with --role), "list", "remove NAME", "passwd NAME" or
// "unlock NAME". False with `why`.
bool user_command_from(const std::vector<std::string>& operands, const std::string& role, UserCommand* out,
                       std::string* why);
// A new password: asked twice without echo on a terminal, else the first
// line of standard input. False with `why` when too short, too long or
// the two differ.
bool read_new_password(std::string* out, std::string* why);
// Runs the command; the exit status.
int run_user_command(const UserCommand& u, Store& store, bool json);

// Who the audit log names for a change made with a server command:
// "cli:" and the Unix user running it ("cli:root"; "cli:1234" for a user
// id without a name), as it was at the first call.
std::string command_line_actor();
// Notes a change a server command made in the audit log, by
// command_line_actor(). The change stands when the entry cannot be
// written (as in the console); the failure is logged.
void audit_command_line(Store& store, const std::string& action, const std::string& detail);
