// vostreld's command line: single-dash flags in the standard syntax, with
// defaults taken from the environment before parsing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vostrel::daemon {

struct flagValues {
  std::string base;
  std::string handle;
  std::string auth;
  bool version = false;
};

// Either the parsed values, or an early end: the exit status and the text
// for standard output or standard error.
struct flagParse {
  flagValues values;
  std::optional<int> exitStatus;
  std::string out;
  std::string err;
};

// The defaults: -base from VOSTREL_BASE_URL, else VOSTREL_BASE; -handle from
// VOSTREL_DEPLOYER_HANDLE; -auth <home>/.vostrel/auth.json.
flagValues flagDefaults(const std::string& home);

// Parses args (without the program name). Parsing stops at the first
// argument that is not a flag, or after "--".
flagParse parseFlags(const std::string& program, const std::vector<std::string>& args, flagValues defaults);

// The usage listing as the flag parser prints it.
std::string usageText(const std::string& program, const flagValues& defaults);

}  // namespace vostrel::daemon
