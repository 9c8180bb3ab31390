// Lines of the sync run that the tests of the whole program compare with.
#pragma once

#include <string>

namespace testing_support {

// The prompt of the pause before exit.
inline constexpr const char* kPrompt = "\nPress Enter to exit...";

// The hint after "Cannot reach X4: ...".
inline constexpr const char* kCannotReachHint =
    "Turn on File Transfer \u2192 Join Network (same Wi\u2011Fi), or pass --host http://192.168.x.x\n";

// All a run without a service URL prints.
inline constexpr const char* kMissingUrl =
    "Varnel X4 sync\n"
    "--------------\n"
    "Missing Varnel URL.\n"
    "Re-download the zip from Varnel (X4 \uB3D9\uAE30\uD654), or pass --varnel https://\u2026\n";

// The line after the synced line when nothing was new.
inline constexpr const char* kNoNew = "No new reading time/paragraphs since last sync.\n";

// The banner and the two URLs, as every run past the flags begins.
inline std::string header(const std::string& service, const std::string& device) {
  return "Varnel X4 sync\n--------------\nVarnel:  " + service + "\nDevice:  " + device + "\n";
}

}  // namespace testing_support
