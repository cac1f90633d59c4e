// Running a command where the user can interact with it: the first terminal emulator of
// x-terminal-emulator, gnome-terminal, konsole and xterm that starts gets the command after its
// own "run this" argument. The terminal inherits this program's environment, working folder and
// standard streams and runs on by itself in a session of its own; it is reaped when it ends and
// never waited for. Also here: quoting a word for a POSIX shell, for commands shown to the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// True when a terminal started.
bool open_in_terminal(const std::vector<std::string>& command);

// Letters, digits and @%+=:,./-_ stay as they are; anything else (the empty text included) is
// put in single quotes with each "'" written as '\''.
std::string shell_quote(std::string_view text);

} // namespace lanternix::core
