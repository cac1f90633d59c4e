// How this copy of Lanternix was installed, and its installation of an update.
//
// Packaging marks the executable with its package format: a fixed text inside the program
// ("LANTERNIX_PACKAGE_FORMAT=" and 32 bytes of NUL) whose value bytes packaging overwrites with
// the format's name (`mark_package_format`). An unmarked program runs from a build folder and
// never updates itself. A "tar" program lives in bin/ of a folder of its own (named
// "lanternix…", outside /usr), which an update replaces as a whole. A "deb" program belongs to
// the system's package manager: it learns of updates, but the package manager installs them.
//
// The update of a program folder is the release's folder archive: a gzip'd tar archive of one
// folder (lanternix-VERSION/) holding bin/lanternix beside the rest of the installation. It is
// unpacked beside the installed folder (so on the same file system, in a 0700 folder), checked to
// hold the program, and then swapped with the installed folder in one rename (RENAME_EXCHANGE):
// at every moment the installed folder's path holds either the whole old program or the whole
// new one. The path stays the installed one, so whatever starts the program from there still
// does.
#pragma once

#include "app/updates/update_failure.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app::updates {

enum class PackageFormat { none, tar, deb };

// The format this running program was marked with.
PackageFormat package_format();

// Writes the format's name ("tar" or "deb") into the program file's mark.
std::expected<void, std::string> mark_package_format(const std::filesystem::path& program,
                                                     std::string_view format);

// Why a copy of this format cannot install updates itself, or none when it can.
std::optional<std::string> not_installed_notice(PackageFormat format);

// Whether a copy of this format looks for updates at start and once a day.
bool checks_on_its_own(PackageFormat format);

// The running executable's path, read once at start (before an update may replace it).
std::filesystem::path running_program();

// Replaces the program's folder with the folder in the verified archive.
std::expected<void, UpdateFailure> install_program_folder(const std::filesystem::path& archive,
                                                          const std::filesystem::path& program);

// Executes the program anew in this process, with these arguments (argv[0] first); every
// descriptor but the standard three closes on the way. Answers only when that failed.
std::string restart_program(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

} // namespace lanternix::app::updates
