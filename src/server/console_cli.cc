#include "server/console_cli.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "server/password.h"

namespace {

// One line from standard input, echo off while a terminal reads it.
bool read_line(const char* prompt, std::string* out) {
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return got || !out->empty();
}

bool valid_user_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

int database_failed() {
  log_msg(LOG_LEVEL_ERR, "the database is busy or cannot be reached");
  return 1;
}

int no_user(const std::string& name) {
  log_msg(LOG_LEVEL_ERR, "no user %s", name.c_str());
  return 1;
}

}  // namespace

bool user_command_from(const std::vector<std::string>& operands, const std::string& role, UserCommand* out,
                       std::string* why) {
  out->verb = operands.empty() ? "" : operands[0];
  if (out->verb == "list" && operands.size() == 1) return true;
  const std::string& v = out->verb;
  if ((v == "add" || v == "remove" || v == "passwd" || v == "unlock") && operands.size() == 2) {
    out->name = operands[1];
    if (!valid_user_name(out->name)) {
      *why = "a user name is 1 to 64 characters without blanks";
      return false;
    }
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
  if (first.size() < kMinPasswordLength || first.size() > kMaxPasswordLength) {
    *why = "a password has " + std::to_string(kMinPasswordLength) + " to " + std::to_string(kMaxPasswordLength) +
           " characters";
    return false;
  }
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
  ConsoleStore store(fleet);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (u.verb == "list") {
    std::vector<User> users;
    if (store.users(&users) != DbStatus::ok) return database_failed();
    if (json) {
      nlohmann::json out = nlohmann::json::array();
      for (const User& x : users) out.push_back({{"name", x.name}, {"role", role_name(x.role)}, {"created_at", x.created_at}});
      std::cout << out.dump(2) << "\n";
      return 0;
    }
    for (const User& x : users) std::printf("%-24s %s\n", x.name.c_str(), role_name(x.role));
    return 0;
  }
  if (u.verb == "remove") {
    User x;
    bool found = false;
    if (store.user(u.name, &x, nullptr, &found) != DbStatus::ok ||
        (found && store.remove_user(x.id, &found) != DbStatus::ok))
      return database_failed();
    if (!found) return no_user(u.name);
    audit_command_line(fleet, "user.remove", u.name);
    std::printf("user %s removed\n", u.name.c_str());
    return 0;
  }
  if (u.verb == "unlock") {
    std::int64_t cleared = 0;
    if (store.login_unlock(login_account_key(u.name), login_pair_prefix(u.name), &cleared) != DbStatus::ok)
      return database_failed();
    audit_command_line(fleet, "user.unlock", u.name);
    std::printf("user %s unlocked\n", u.name.c_str());
    return 0;
  }
  const std::string hash = password_hash(u.password);
  if (hash.empty()) {
    log_msg(LOG_LEVEL_ERR, "could not hash the password");
    return 1;
  }
  if (u.verb == "passwd") {
    bool found = false;
    if (store.set_password(u.name, hash, &found) != DbStatus::ok) return database_failed();
    if (!found) return no_user(u.name);
    audit_command_line(fleet, "user.passwd", u.name);
    std::printf("password of user %s changed; their sessions have ended\n", u.name.c_str());
    return 0;
  }
  bool exists = false;
  if (store.add_user(u.name, u.role, hash, now, &exists) != DbStatus::ok) return database_failed();
  if (exists) {
    log_msg(LOG_LEVEL_ERR, "user %s exists already", u.name.c_str());
    return 1;
  }
  audit_command_line(fleet, "user.add", u.name + " as " + role_name(u.role));
  std::printf("user %s added with the %s role\n", u.name.c_str(), role_name(u.role));
  return 0;
}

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

void audit_command_line(Store& store, const std::string& action, const std::string& detail) {
  ConsoleStore console(store);
  if (console.audit(command_line_actor(), "", action, detail, static_cast<std::int64_t>(std::time(nullptr))) !=
      DbStatus::ok)
    log_msg(LOG_LEVEL_WARN, "could not write the audit log entry %s", action.c_str());
}
