/*
 * Turns the `user` subcommand's operands into a UserCommand, reads a new password, and carries the
 * command out against the store. user_command_from checks the verb, name and role but never sets
 * the password; run_user_command passes whatever u.password holds to passwd and add, and
 * read_new_password is how one is read. add, remove, passwd and unlock go through Ops under the
 * command_line_actor() identity: a refused outcome becomes a log line and exit status 1, a done
 * one a printed confirmation and 0. list reads users straight from ConsoleStore and prints a table
 * or JSON.
 */
#include "server/console_cli.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "server/ops.h"
#include "server/password.h"

namespace {

// One line from standard input, echo off while a terminal reads it.
bool read_line(const char* prompt, std::string* out) {
  // Only a terminal gets a prompt and has its echo switched off; piped input is read as it comes,
  // with nothing written to stderr.
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    // The settings are saved before ECHO is cleared so they can be put back after the read;
    // TCSAFLUSH also drops anything typed before the prompt appeared.
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    // The terminal's echo comes back whether or not getline succeeded, and a newline is printed
    // because the Enter the user typed was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // A line ending in CRLF would otherwise keep its '\r' as part of the password.
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // An empty line counts as read and returns true, leaving the length check to the caller; only
  // end of input with nothing read returns false.
  return got || !out->empty();
}

// Shared exit for any store or Ops failure that is not a known refusal: logs the message and gives
// exit status 1.
int database_failed() {
  log_msg(LOG_LEVEL_ERR, "the database is busy or cannot be reached");
  return 1;
}

int no_user(const std::string& name) {
  log_msg(LOG_LEVEL_ERR, "no user %s", name.c_str());
  return 1;
}

}  // namespace

// list needs exactly one operand and the four named verbs exactly two; anything else, an empty
// list included (verb ""), returns the usage text in why. The role string is read only for add, so
// "remove bob --role admin" succeeds and ignores the role. Example: {"add","alice"} with role
// "operator" sets name alice and the role role_from gives for "operator".
bool user_command_from(const std::vector<std::string>& operands, const std::string& role, UserCommand* out,
                       std::string* why) {
  // The verb is stored even when the operands are refused.
  out->verb = operands.empty() ? "" : operands[0];
  if (out->verb == "list" && operands.size() == 1) return true;
  const std::string& v = out->verb;
  if ((v == "add" || v == "remove" || v == "passwd" || v == "unlock") && operands.size() == 2) {
    out->name = operands[1];
    if (!valid_name(out->name)) {
      *why = "a user name is 1 to 64 characters without blanks";
      return false;
    }
    // remove, passwd and unlock are complete once the name passes; only add goes on to need a
    // valid role.
    if (v != "add") return true;
    std::optional<Role> r = role_from(role);
    if (!r) {
      *why = "user add wants --role admin, operator or viewer";
      return false;
    }
    out->role = *r;
    return true;
  }
  *why = "user add NAME --role admin|operator|viewer | user list | user remove NAME | user passwd NAME | "
         "user unlock NAME";
  return false;
}

bool read_new_password(std::string* out, std::string* why) {
  std::string first, second;
  if (!read_line("New password: ", &first)) {
    *why = "no password given (type it, or give it on standard input)";
    return false;
  }
  // The length is checked on the first entry, before any confirmation is asked for.
  if (first.size() < kMinPasswordLength || first.size() > kMaxPasswordLength) {
    *why = "a password has " + std::to_string(kMinPasswordLength) + " to " + std::to_string(kMaxPasswordLength) +
           " characters";
    return false;
  }
  // Piped input gives a single line, so the confirmation is asked for only on a terminal.
  if (isatty(STDIN_FILENO)) {
    if (!read_line("Again: ", &second) || second != first) {
      *why = "the two passwords differ";
      return false;
    }
  }
  *out = first;
  return true;
}

int run_user_command(const UserCommand& u, Store& fleet, bool json) {
  if (u.verb == "list") {
    // list reads through ConsoleStore directly and builds no Actor, unlike the changing verbs
    // below.
    ConsoleStore store(fleet);
    std::vector<User> users;
    if (store.users(&users) != DbStatus::ok) return database_failed();
    if (json) {
      nlohmann::json out = nlohmann::json::array();
      // Each user becomes an object with name, role name and created_at; an empty list prints as
      // [].
      for (const User& x : users) out.push_back({{"name", x.name}, {"role", role_name(x.role)}, {"created_at", x.created_at}});
      std::cout << out.dump(2) << "\n";
      return 0;
    }
    // Names are padded to 24 columns so the roles line up.
    for (const User& x : users) std::printf("%-24s %s\n", x.name.c_str(), role_name(x.role));
    return 0;
  }
  Ops ops(fleet);
  const Actor who{command_line_actor(), "", false};
  const std::int64_t now = now_s();
  OpResult r;
  // The last else treats every other verb as add, which holds because user_command_from accepts
  // only these five verbs and list has returned above.
  if (u.verb == "remove") r = ops.remove_user(who, u.name, now);
  else if (u.verb == "unlock") r = ops.unlock_user(who, u.name, now);
  else if (u.verb == "passwd") r = ops.set_password(who, u.name, u.password, now);
  else r = ops.add_user(who, u.name, u.role, u.password, now);
  // Outcomes not named here, including database errors, fall to default and are reported as a
  // database failure.
  switch (r.outcome) {
    case Outcome::done: break;
    case Outcome::no_user: return no_user(u.name);
    case Outcome::hash_failed: log_msg(LOG_LEVEL_ERR, "could not hash the password"); return 1;
    case Outcome::exists: log_msg(LOG_LEVEL_ERR, "user %s exists already", u.name.c_str()); return 1;
    default: return database_failed();
  }
  if (u.verb == "remove") std::printf("user %s removed\n", u.name.c_str());
  else if (u.verb == "unlock") std::printf("user %s unlocked\n", u.name.c_str());
  else if (u.verb == "passwd") std::printf("password of user %s changed; their sessions have ended\n", u.name.c_str());
  else std::printf("user %s added with the %s role\n", u.name.c_str(), role_name(u.role));
  return 0;
}

// The name is looked up once, inside a function-local static, so later calls return the same
// string even after the process's user id changes. getpwuid_r fills a 4096-byte buffer; a failed
// lookup, an unknown uid or an empty name falls back to the number, so uid 1234 without an entry
// gives "cli:1234".
std::string command_line_actor() {
  // Taken at the first call: a command that later takes the data
  // directory's owner's identity (server/data_owner.h) was still run by
  // whoever ran it.
  static const std::string actor = [] {
    const uid_t uid = getuid();
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name[0] != '\0')
      return std::string("cli:") + found->pw_name;
    return "cli:" + std::to_string(uid);
  }();
  return actor;
}

// A temporary Ops over the given store records the entry with the current time under the same
// actor that run_user_command uses.
void audit_command_line(Store& store, const std::string& action, const std::string& detail) {
  Ops(store).audit({command_line_actor(), "", false}, action, detail, now_s());
}
