// A copy of a sound tool (parecord, paplay) under another name, run against the current sound
// server with its output going nowhere: how tests play a call application's audio.
//
// Attached, the tool is this process's child (a program the test starts sees it as a stranger).
// Detached, it is reparented away, so that a probe inside the test process itself does not take
// it for one of its own descendants.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelqo::test {

class NamedTool {
 public:
  NamedTool(const TempDir& tmp, const std::string& tool, const std::string& name, std::vector<std::string> args,
            bool detached = false);
  ~NamedTool() { end(); }
  NamedTool(const NamedTool&) = delete;
  NamedTool& operator=(const NamedTool&) = delete;

  // The tool's process id (what the sound server reports for its stream); -1 when it did not start.
  int pid() const { return pid_; }
  // Ends the tool and waits (at most 5 s) until it is gone.
  void end();

 private:
  std::unique_ptr<Child> child_;
  int pid_ = -1;
};

// The pacat modes by flag (a copy under another name does not get it from its name).
inline std::vector<std::string> record_args() { return {"--record", "--raw"}; }
inline std::vector<std::string> playback_args() { return {"--playback", "--raw", "/dev/zero"}; }

}  // namespace zelqo::test
