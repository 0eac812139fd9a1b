// The shells a launch meets in a pane, for tests that run against a real
// tmux server (TmuxSandbox) with the `claude` stand-in: parameters of
// value-parameterised tests, so one test covers each.
#pragma once

#include <ostream>
#include <string>

#include "testing/tmux_sandbox.h"

namespace vostrel::testing {

struct PaneShell {
  std::string name;
  TmuxSandbox::Options sandbox;
  // Lines NAME=VALUE for the stand-in's $HOME/.fake-claude.
  std::string claudeModes;
};

// /bin/sh with its "$ " prompt; the stand-in clears the screen first.
inline PaneShell PlainShell() { return {"plain_prompt", {}, ""}; }

// A shell whose prompt is the glyph of Claude Code's input box, as many zsh
// set-ups on a Mac draw it; the stand-in takes a while to start and then
// draws below the shell's prompt and command line, as Claude Code does.
inline PaneShell GlyphPromptShell() {
  return {"glyph_prompt", {.prompt = "\u276F ", .profile = ""}, "FAKE_CLAUDE_SCREEN=inline\nFAKE_CLAUDE_START_MS=1500\n"};
}

// bash whose prompt shows the last command's status, as many set-ups do:
// "[0] $ " before the typed line, "[1] $ " once a command failed. The
// stand-in draws below the shell's lines, as Claude Code does.
inline PaneShell StatusPromptShell() {
  return {"status_prompt", {.prompt = "[$?] $ ", .profile = ""}, "FAKE_CLAUDE_SCREEN=inline\n"};
}

// bash whose prompt shows the time and the command's number, as clock and
// history prompts do: no two of its draws are alike.
inline PaneShell ClockPromptShell() {
  return {"clock_prompt", {.prompt = "\\t [\\#] % ", .profile = ""}, "FAKE_CLAUDE_SCREEN=inline\n"};
}

// A bash login shell whose profile prints a line after a pause and then
// keeps the shell busy for seconds, as version managers and slow init
// scripts do: keys typed meanwhile wait, echoed above the profile's line.
inline PaneShell SlowProfileShell() {
  return {"slow_profile",
          {.prompt = "$ ",
           .profile = "sleep 2; echo 'Now using node v20.11.0 (npm v10.2.4)'\n"
                      "end=$((SECONDS + 4)); while [ \"$SECONDS\" -lt \"$end\" ]; do :; done\n"},
          ""};
}

// /bin/sh whose login profile draws nothing for two seconds before the
// shell's first prompt, as a slow init script or a loaded machine makes it.
inline PaneShell QuietSlowProfileShell() { return {"quiet_slow_profile", {.prompt = "", .profile = "sleep 2\n"}, ""}; }

// Test names in gtest's value-parameterised output.
inline std::string PaneShellName(const PaneShell& shell) { return shell.name; }
inline void PrintTo(const PaneShell& shell, std::ostream* os) { *os << shell.name; }

}  // namespace vostrel::testing
