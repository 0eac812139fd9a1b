/*
 * Builds vostreld's flag defaults from the environment, parses an argument list against four flags
 * plus -h/-help, and renders the usage listing that errors and help return. parseFlags copies the
 * defaults into the result and overwrites them flag by flag in argument order. On any problem it
 * returns exit status 2, with the message followed by usageText of the original defaults, not of
 * the partly parsed values. Callers should use the values only when exitStatus is empty.
 */
#include "daemon/flags.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// VOSTREL_BASE is read only when VOSTREL_BASE_URL is unset or empty. With an empty home the auth
// path stays relative, as ".vostrel/auth.json".
flagValues flagDefaults(const std::string& home) {
  flagValues d;
  d.base = base::Getenv("VOSTREL_BASE_URL");
  if (d.base.empty()) d.base = base::Getenv("VOSTREL_BASE");
  d.handle = base::Getenv("VOSTREL_DEPLOYER_HANDLE");
  d.auth = home.empty() ? ".vostrel/auth.json" : base::JoinPath(home, ".vostrel/auth.json");
  return d;
}

std::string usageText(const std::string& program, const flagValues& defaults) {
  // Each entry is a "  -name type" line followed by a tab-indented usage line, and a non-empty
  // default is appended quoted. So -version, with no type and no default, renders as just "
  // -version" and its usage line.
  auto entry = [](std::string_view name, std::string_view type, std::string_view usage, std::string_view def) {
    std::string s = fmt::format("  -{}", name);
    if (!type.empty()) s += fmt::format(" {}", type);
    s += fmt::format("\n    \t{}", usage);
    if (!def.empty()) s += fmt::format(" (default {})", base::Quote(def));
    return s + "\n";
  };
  return fmt::format("Usage of {}:\n", program) +
         entry("auth", "string", "deployer auth.json path", defaults.auth) +
         entry("base", "string",
               fmt::format("vostrel server base URL (default: the base stamped in identity.json, else {})",
                           defaultBaseURL),
               defaults.base) +
         entry("handle", "string", "deployer handle to subscribe as (required)", defaults.handle) +
         entry("version", "", "print version and exit", "");
}

namespace {

// Only these twelve exact spellings are accepted. Anything else, such as "yes", "maybe" or an
// empty string, yields nullopt, which the caller turns into a parse error.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

flagParse parseFlags(const std::string& program, const std::vector<std::string>& args, flagValues defaults) {
  flagParse p;
  p.values = defaults;
  // The returned copy may already hold values set by earlier flags; only exitStatus and err are
  // meant to be read after a failure.
  auto fail = [&](const std::string& msg) {
    p.exitStatus = 2;
    p.err = msg + "\n" + usageText(program, defaults);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-", or any argument not starting with '-', ends parsing silently. In ["stray",
    // "-handle", "al"] nothing is parsed and the defaults stand.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = a.substr(dashes);
    // After one or two dashes are stripped, a further dash or an empty name is a syntax error:
    // "---x" leaves the name "-x", and "-=v" leaves "=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string> value;
    // Only the first '=' splits, so "-base=a=b" sets base to "a=b". "-handle=" sets an empty value
    // instead of taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::string* target = nullptr;
    if (name == "base") {
      target = &p.values.base;
    } else if (name == "handle") {
      target = &p.values.handle;
    } else if (name == "auth") {
      target = &p.values.auth;
    } else if (name == "version") {
      // A bare -version means true, and this boolean never consumes the next argument, so only
      // -version=VALUE can set it to false.
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
        on = *b;
      }
      p.values.version = on;
      continue;
    } else if (name == "h" || name == "help") {
      // Help returns at once, so flags after it are never examined: ["-h", "-nope"] exits 0, not
      // 2.
      p.exitStatus = 0;
      p.err = usageText(program, defaults);
      return p;
    } else {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A string flag without '=' takes the next argument verbatim, even one that is blank or starts
    // with '-'.
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *target = *value;
  }
  return p;
}

}  // namespace vostrel::daemon
