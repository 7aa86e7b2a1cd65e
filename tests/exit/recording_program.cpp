// zelqo-headless with the recorder's commands attached before the assembly, for the exit test
// while the shell does not attach them itself yet.
#include <memory>
#include <string>
#include <vector>

#include "framework/headless/headless_host.h"
#include "lib/run.h"
#include "recorder/commands.h"

int main(int argc, char** argv) {
  zelqo_desktop_lib::recorder::register_recorder_commands();
  std::vector<std::string> args(argv, argv + argc);
  return zelqo_desktop_lib::run(
      [](const zelqo_desktop_lib::AppContext&) { return std::make_unique<zelqo::HeadlessHost>(); }, args);
}
