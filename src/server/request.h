// Reading the agents' request bodies: flat JSON objects, taken strictly.
//
// The agent escapes quotes, backslashes and control bytes but sends every
// other byte of a host name or a file path as it is, and Linux names need
// not be UTF-8; so strings here are byte strings, and a general JSON library
// (which refuses such bytes) is not used to read them. Anything else that is
// not a single JSON object of scalar members is refused: nesting beyond
// what unknown members may hold, a second member of one name, trailing
// text, numbers out of range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/command_store.h"
#include "server/store.h"

// Bodies larger than this are refused before they are read.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct JsonMember {
  enum class Type { string, integer, number, boolean, null, nested };
  std::string key;
  Type type = Type::null;
  std::string text;       // decoded string, or the number's text, "true"/"false"
  std::int64_t integer = 0;
};

// Parses one JSON object whose members are scalars (nested arrays and
// objects are accepted up to a small depth and read as Type::nested with
// their raw text). False with the reason in `why` otherwise.
bool parse_flat_object(std::string_view body, std::vector<JsonMember>* out, std::string* why);

struct RegisterRequest {
  std::string hostname, version, platform;
};

struct AgentIdentity {
  std::string install_id, token;
};

struct HeartbeatRequest {
  AgentIdentity id;
  HostState state;  // install_id, address and seen_at are the server's to fill
  std::string policy_version;  // of the fleet policy the agent holds ("" for none)
};

struct DetectionRequest {
  AgentIdentity id;
  Detection detection;  // install_id, hostname, address, received_at: the server's
};

// A command's output as the server keeps it, at most; the agent sends less.
inline constexpr std::size_t kMaxCommandOutput = 16 * 1024;

struct CommandResultRequest {
  AgentIdentity id;
  std::int64_t command_id = 0;
  std::string state;   // "done", "failed", "refused" or "expired"
  std::string output;  // UTF-8, at most kMaxCommandOutput bytes
  std::int64_t finished_at = 0;
};

// Quarantine entries one report lists at most; the agent sends no more.
inline constexpr std::size_t kMaxQuarantineEntries = 100;

struct QuarantineReportRequest {
  AgentIdentity id;
  std::vector<QuarantineEntry> entries;  // install_id is the server's to fill
};

// Each parser takes a whole body and checks every member it knows: type
// and length (members the agent does not send may be absent). Members it
// does not know are kept in the record's `extra` (a JSON object) when they
// are scalars with short names and values, within a small count; others are
// dropped. nullopt with the reason in `why` for a body to refuse.
std::optional<RegisterRequest> parse_register(std::string_view body, std::string* why);
std::optional<HeartbeatRequest> parse_heartbeat(std::string_view body, std::string* why);
std::optional<DetectionRequest> parse_detection(std::string_view body, std::string* why);
std::optional<CommandResultRequest> parse_command_result(std::string_view body, std::string* why);
// "quarantine": an array of the agent's entries ({"id","date","threat",
// "original_path","size","sha256"}, as its --quarantine-list --json writes
// them), each checked as a detection's members are.
std::optional<QuarantineReportRequest> parse_quarantine_report(std::string_view body, std::string* why);
