#pragma once
// The desktop start-up test: a console tool double-clicked in the Windows
// desktop shell would flash a window and vanish, so it says how to run it
// instead. Elsewhere this does nothing.
#include <optional>
#include <string_view>

namespace burrow::platform {

// True when the parent's executable name is exactly "explorer.exe" (case
// counts); a parent that cannot be found counts as no.
bool IsDesktopParent(std::optional<std::string_view> parentExecutable);

// On Windows, when started from the desktop shell: the message on standard
// error, a 5-second pause, exit status 1. Returns otherwise.
void ExitIfStartedFromDesktop();

}  // namespace burrow::platform
