// varnel-xteink-sync: copies reading-time statistics from an Xteink X4
// e-reader to the Varnel reading service. The entry point: it prepares the
// process, reads the command line, runs one sync and pauses before exit so
// that a window opened for the program stays open until its messages are
// read.
#include <string>
#include <vector>

#include "platform.hpp"
#include "settings.hpp"
#include "sync.hpp"

int main(int argc, char** argv) {
  platform::init();
  const std::vector<std::string> args = platform::arguments(argc, argv);
  const auto flags = parseFlags(args);
  if (!flags) {
    platform::writeErr(flags.error().message);
    return flags.error().code;
  }
  const Settings settings = resolveSettings(*flags, platform::systemEnv());
  ConsoleOutput out;
  const int code = runSync(settings, out);
  if (settings.pause) {
    out.write("\nPress Enter to exit...");
    platform::waitForEnter();
  }
  return code;
}
