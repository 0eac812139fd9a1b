/*
 * Tracks background tasks by matching a launch sentence in tool-result text, clearing the ids
 * named in <task-id> tags, and dropping tasks whose launch time is older than a cap.
 * toolResultText supplies the text that noteLaunches scans. clearCompleted erases every tagged id
 * it finds, and dropOverdue compares each stored launch time with now. Because the map is keyed by
 * id, a repeated launch overwrites the stored time instead of adding a second entry.
 */
#include "proxy/tail/background.h"

#include <re2/re2.h>

#include "base/clock.h"
#include "base/strings.h"
#include "proxy/tail/record.h"

namespace vostrel::proxy::tail {

namespace {

// The result text of a shell command started in the background.
const RE2& commandLaunchRE() {
  // The ^ anchors the sentence to the start of the result text. The id stops at the first
  // character that is not a letter, digit, '_' or '-', so "bash-2_x.log" yields "bash-2_x".
  static const RE2 re("^Command running in background with ID: ([A-Za-z0-9_-]+)");
  return re;
}
// The id of a sub-agent, in a result that starts with kAgentLaunch.
const RE2& agentIDRE() {
  static const RE2 re("agentId: ([A-Za-z0-9_-]+)");
  return re;
}
constexpr std::string_view kAgentLaunch = "Async agent launched successfully";
// A task id inside a completion notice.
const RE2& taskIDRE() {
  static const RE2 re("<task-id>([A-Za-z0-9_-]+)</task-id>");
  return re;
}

}  // namespace

std::chrono::milliseconds bgTaskCap = kBgTaskCap;

std::string toolResultText(const Json& record) {
  const Json* block = assistantFirstContent(record);
  if (block == nullptr || jsonString(*block, "type") != "tool_result") return "";
  const Json* content = member(*block, "content");
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  return blockTexts(*content);
}

void backgroundTasks::noteLaunches(const Json& record, Clock::time_point now) {
  std::string text = toolResultText(record);
  if (text.empty()) return;
  std::string id;
  // A shell launch is tried first. An agentId counts only when the text opens with kAgentLaunch,
  // so an "agentId:" inside another result is ignored.
  if (!RE2::PartialMatch(text, commandLaunchRE(), &id)) {
    if (!base::HasPrefix(text, kAgentLaunch) || !RE2::PartialMatch(text, agentIDRE(), &id)) return;
  }
  // This is assignment, not insert: a launch seen again keeps one entry and takes the newer time.
  tasks_[id] = now;
  tlog.Printf("turn_event_tail: background task launched: {} (outstanding: {})", base::LogValue(id), tasks_.size());
}

int backgroundTasks::clearCompleted(std::string_view text) {
  // Cheap checks run first, so most texts never reach the regex loop.
  if (tasks_.empty() || text.empty() || text.find("<task-id>") == std::string_view::npos) return 0;
  re2::StringPiece rest(text.data(), text.size());
  std::string id;
  int cleared = 0;
  while (RE2::FindAndConsume(&rest, taskIDRE(), &id)) cleared += static_cast<int>(tasks_.erase(id));
  // A notice naming only unknown ids logs nothing. An id repeated in one text is erased once, so
  // it counts once.
  if (cleared == 0) return 0;
  tlog.Printf("turn_event_tail: background task(s) completed: {} cleared (outstanding: {})", cleared,
              tasks_.size());
  return cleared;
}

int backgroundTasks::dropOverdue(Clock::time_point now, Clock::duration cap) {
  int dropped = 0;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A task exactly cap old is kept. With a 5s cap, a task launched 5s ago stays, and 1ms later
    // it is dropped.
    if (now - it->second <= cap) {
      ++it;
      continue;
    }
    tlog.Printf("turn_event_tail: background task {} overdue (> {}, no completion notification) — dropping",
                base::LogValue(it->first), base::FormatDuration(cap));
    // erase returns the next iterator, which keeps the walk valid while entries are removed.
    it = tasks_.erase(it);
    ++dropped;
  }
  return dropped;
}

}  // namespace vostrel::proxy::tail
