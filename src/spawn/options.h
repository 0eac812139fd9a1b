// The launch request: what a caller asks of Spawn, passed by value.
#pragma once

#include <string>

namespace vostrel::spawn {

struct SpawnOptions {
  std::string Agent{};    // agent handle
  std::string Channel{};  // channel; must be non-empty
  std::string Dir{};      // working directory; must be non-blank
  // Purpose key for the model and effort table; empty means the agent
  // definition's purpose, else "build".
  std::string Purpose{};
  std::string Model{};   // explicit model: wins over definition file and table
  std::string Effort{};  // explicit effort: wins over the table; numeric aliases mapped
  std::string Kickoff{};  // non-empty: the startup instruction instead of the default text
  std::string SeatVek{};  // non-blank: the vek this seat is for, appended to the instruction
  // Used when SeatVek is blank: why the seat deliberately carries no vek.
  std::string NoVekReason{};
  // Claude Code session id to resume: adds --resume; the registry row's
  // runner becomes "vostrel-reboot".
  std::string ResumeUUID{};
  bool SkipKickoff = false;  // stop at the input prompt and report "resumed"
  bool ColdWake = false;     // woken cold: extended land budget, long hard cap
};

}  // namespace vostrel::spawn
