// The per-user accounts registry: the file ~/.solvance/claude-accounts.json that records the
// added Claude Code logins of the Personal scope and of every cloud team, and each team's first
// login folder; and the naming of new login ids and folders in the home folder.
//
// The file is edited member by member: members already there keep their place, members this
// module does not know are carried over. A file that cannot be read as a registry is never
// written: every change starts from `read_accounts_registry` and stops when it gives none. A
// write goes through a private temporary file renamed over the registry, so readers see the old
// or the new file whole. Changes of this process are serialised by `registry_lock`.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

// ---- places ----

// HOME, none when unset or empty.
std::optional<std::filesystem::path> home_folder();
std::filesystem::path accounts_registry_path(const std::filesystem::path& home);

// Held around every read-edit-write cycle of the file within this process; a change that runs
// another (an added team login records the team's first folder) takes it again.
std::recursive_mutex& registry_lock();

// ---- reading and writing the file ----

// {"version": 1, "teams": {}}
boost::json::object empty_accounts_registry();
// The document; a missing file is the empty registry; unreadable, not JSON or of the wrong shape
// gives none.
std::optional<boost::json::object> read_accounts_registry(const std::filesystem::path& home);
// For listing only: an unusable file counts as the empty registry.
boost::json::object load_accounts_registry(const std::filesystem::path& home);
// The file-system error's text on failure; the file is then as it was.
std::expected<void, std::string> write_accounts_registry(const std::filesystem::path& home,
                                                         const boost::json::object& document);
// "{path} isn't a registry this app can read"
std::string unusable_registry_text(const std::filesystem::path& home);

// ---- the records in a document ----

struct RegistryAccount {
  std::string id; // without "acct:"
  std::string label;
  std::string config_dir;
};

// The valid records of "personal" (no team) or of that team, first of each id only.
std::vector<RegistryAccount> registry_accounts(const boost::json::object& document,
                                               const std::optional<std::string>& team_id);
std::vector<std::string> registry_ids(const boost::json::object& document);
std::vector<std::string> registry_folders(const boost::json::object& document);

// Where a record lies: an index into "personal"."accounts", or into a team's "accounts".
struct RegistryPlace {
  std::optional<std::string> team_id;
  std::size_t index = 0;
};
std::optional<RegistryPlace> find_registry_account(const boost::json::object& document,
                                                   std::string_view raw_id);
boost::json::array* registry_accounts_at(boost::json::object& document,
                                         const RegistryPlace& place);

// Sets "version" to 1 when it is absent or null.
void stamp_registry_version(boost::json::object& document);

// ---- naming ----

// Lower-cased; ASCII letters and digits kept, runs of anything else one "-"; at most 40
// characters without a trailing "-"; the fallback when nothing is left.
std::string folder_slug(std::string_view text, std::string_view fallback);

// True when the texts name the same folder, component by component.
bool same_folder(std::string_view a, std::string_view b);

// {home}/.claude-{word}, then -2, -3 ...: the first not among the used folders.
std::string free_first_folder(const std::filesystem::path& home, std::string_view word,
                              const std::vector<std::string>& used);
// The same, also skipping a name where anything exists on disk (dangling links included).
std::string free_account_folder(const std::filesystem::path& home, std::string_view word,
                                const std::vector<std::string>& used);

// 8 characters of a-z0-9, not among the used ids.
std::string new_account_id(const std::vector<std::string>& used);

// ---- changes ----

struct TeamRef {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
};

// Ids and folders recorded elsewhere (the kv links) that a new login must avoid too.
struct UsedNames {
  std::vector<std::string> ids;
  std::vector<std::string> folders;
};

// The folder of a team's first login; `moved_from` is the folder it had until this call, when
// the call carried it over to the team's slug.
struct TeamFolder {
  std::string folder;
  std::optional<std::string> moved_from;
};

// The folder of a team's first login, recording it (and refreshing the team's name) when the file
// is usable; the write's error when recording fails. A recorded folder that was named from the
// team's name because its slug was not known then is renamed once to the slug's folder, with
// everything in it.
std::expected<TeamFolder, std::string> team_first_folder(const std::filesystem::path& home,
                                                         const TeamRef& team);

// Records a new login of the Personal scope (no team) or of the team: (new id, its folder). The
// folder is not created here.
std::expected<std::pair<std::string, std::string>, std::string>
register_account(const std::filesystem::path& home, const std::optional<TeamRef>& team,
                 std::string_view label, const UsedNames& further);

} // namespace lanternix::core
