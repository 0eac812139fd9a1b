// Shortens every timing setting of the launch and the startup-turn
// submission for the life of the object, and restores them after. Tests
// pass a scale: the pauses of typing and Enter stay a fraction of a poll.
#pragma once

#include <chrono>

#include "spawn/timing.h"

namespace vostrel::testing {

class ShortSpawnTimings {
 public:
  // poll: the pane poll interval; window: one evidence window; land: the
  // land floor and hard cap; waits: the prompt and dialog budgets, and four
  // times how long a shell's prompt glyph may stand before it counts.
  ShortSpawnTimings(std::chrono::milliseconds poll, std::chrono::milliseconds window,
                    std::chrono::milliseconds land, std::chrono::milliseconds waits) {
    using namespace spawn;
    postCreateSettle = std::chrono::milliseconds(0);
    shellDrawWait = waits / 4;
    promptWait = waits;
    devChannelsBudget = waits;
    // The dialog wait and then the prompt wait each give a shell's prompt
    // this long: both fit well inside the prompt budget.
    shellPromptGrace = waits / 4;
    dismissWait = std::max(window, 4 * poll);
    panePoll = poll;
    landFloor = land;
    startupHardCap = land;
    evidenceWindow = window;
    typeSettle = poll;
    typeVerifyWindow = std::max(window / 2, 4 * poll);
    typeVerifyPoll = poll;
    segmentPause = poll / 2;
    clearKeyPause = poll / 2;
    enterRetryPause = poll;
  }
  ~ShortSpawnTimings() {
    using namespace spawn;
    postCreateSettle = saved_.postCreateSettle;
    shellDrawWait = saved_.shellDrawWait;
    promptWait = saved_.promptWait;
    devChannelsBudget = saved_.devChannelsBudget;
    shellPromptGrace = saved_.shellPromptGrace;
    dismissWait = saved_.dismissWait;
    panePoll = saved_.panePoll;
    landFloor = saved_.landFloor;
    startupHardCap = saved_.startupHardCap;
    evidenceWindow = saved_.evidenceWindow;
    typeSettle = saved_.typeSettle;
    typeVerifyWindow = saved_.typeVerifyWindow;
    typeVerifyPoll = saved_.typeVerifyPoll;
    segmentPause = saved_.segmentPause;
    clearKeyPause = saved_.clearKeyPause;
    enterRetryPause = saved_.enterRetryPause;
  }
  ShortSpawnTimings(const ShortSpawnTimings&) = delete;
  ShortSpawnTimings& operator=(const ShortSpawnTimings&) = delete;

 private:
  struct Saved {
    std::chrono::milliseconds postCreateSettle = spawn::postCreateSettle, shellDrawWait = spawn::shellDrawWait,
                              promptWait = spawn::promptWait,
                              devChannelsBudget = spawn::devChannelsBudget,
                              shellPromptGrace = spawn::shellPromptGrace, dismissWait = spawn::dismissWait,
                              panePoll = spawn::panePoll, landFloor = spawn::landFloor,
                              startupHardCap = spawn::startupHardCap, evidenceWindow = spawn::evidenceWindow,
                              typeSettle = spawn::typeSettle, typeVerifyWindow = spawn::typeVerifyWindow,
                              typeVerifyPoll = spawn::typeVerifyPoll, segmentPause = spawn::segmentPause,
                              clearKeyPause = spawn::clearKeyPause, enterRetryPause = spawn::enterRetryPause;
  };
  Saved saved_;
};

}  // namespace vostrel::testing
