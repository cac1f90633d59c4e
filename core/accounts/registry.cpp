/*
 * Keeps the JSON record of added logins and picks ids and folder names for new ones. A change runs
 * under registry_lock: the document is read whole, edited in memory and written back whole.
 * team_first_folder and register_account are the two entry points that do this; register_account
 * runs the team step first, which may itself write the file, and so reads again before adding its
 * record. The lookup helpers return pointers into the document, which an insertion can leave
 * dangling, so a text needed after an edit is copied first. An unusable file reads as none and is
 * left unwritten.
 */
#include "core/accounts/registry.hpp"

#include "core/export/file.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view id_symbols = "abcdefghijklmnopqrstuvwxyz0123456789";
// Counted in bytes, which equals characters here because a slug holds only ASCII.
constexpr std::size_t slug_limit = 40;

// Null both when the key is absent and when its value is of another kind, so callers need one
// check. The pointer lives only as long as the object stays unchanged.
const json::string* text_of(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_string() : nullptr;
}

// A JSON null counts as absent, so {"teams": null} is treated like a document without "teams".
bool present(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && !value->is_null();
}

// Absent and null pass; anything else must be of the expected kind.
bool optional_object(const json::object& object, std::string_view key) {
  return !present(object, key) || object.at(key).is_object();
}
bool optional_array(const json::object& object, std::string_view key) {
  return !present(object, key) || object.at(key).is_array();
}

// Checks only the containers that later code opens with as_object or as_array. Single account
// records are not looked at here; the readers below skip the bad ones one by one, so one broken
// record does not make the whole file unusable.
bool registry_shape_ok(const json::object& document) {
  if (!optional_object(document, "teams") || !optional_object(document, "personal")) {
    return false;
  }
  if (present(document, "teams")) {
    for (const auto& member : document.at("teams").as_object()) {
      // A team whose value is not an object passes: the readers ignore it, and
      // team_first_folder_locked puts an object in its place when that team is recorded.
      if (const auto* team = member.value().if_object(); team && !optional_array(*team, "accounts")) {
        return false;
      }
    }
  }
  return !present(document, "personal") ||
         optional_array(document.at("personal").as_object(), "accounts");
}

// Takes null and hands null on, so a lookup that found nothing can be passed straight in.
const json::array* accounts_array(const json::value* holder) {
  const auto* object = holder ? holder->if_object() : nullptr;
  const auto* accounts = object ? object->if_contains("accounts") : nullptr;
  return accounts ? accounts->if_array() : nullptr;
}

// The value may be of any kind; callers test is_object before they use it.
const json::value* team_record(const json::object& document, std::string_view team_id) {
  const auto* teams = document.if_contains("teams");
  const auto* object = teams ? teams->if_object() : nullptr;
  return object ? object->if_contains(team_id) : nullptr;
}

// Every "accounts" array of the document: personal first, then the teams in their order.
std::vector<std::pair<std::optional<std::string>, const json::array*>>
all_account_arrays(const json::object& document) {
  // The team ids are copies, but the array pointers point into the document and must not be used
  // after it is edited.
  std::vector<std::pair<std::optional<std::string>, const json::array*>> arrays;
  if (const auto* personal = accounts_array(document.if_contains("personal"))) {
    arrays.emplace_back(std::nullopt, personal);
  }
  if (const auto* teams = document.if_contains("teams"); teams && teams->is_object()) {
    for (const auto& member : teams->as_object()) {
      if (const auto* accounts = accounts_array(&member.value())) {
        arrays.emplace_back(std::string(member.key()), accounts);
      }
    }
  }
  return arrays;
}

// A lone "/" stays, since removing it would turn the root into an empty path: "/home/a//" gives
// "/home/a", "/" gives "/".
std::string trailing_slashes_removed(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool folder_used(std::string_view folder, const std::vector<std::string>& used) {
  for (const auto& other : used) {
    if (same_folder(folder, other)) {
      return true;
    }
  }
  return false;
}

bool exists_on_disk(const std::string& path) {
  // Not following links, so a dangling one counts; a check that fails counts as free.
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// The plain name is tried first and numbering starts at 2, so with ".claude-acme" and
// ".claude-acme-2" taken the result is ".claude-acme-3". What counts as taken is the caller's
// choice, and that is the sole difference between the two public functions built on this.
template <typename Taken>
std::string numbered_folder(const fs::path& home, std::string_view word, Taken taken) {
  const std::string base = (home / (".claude-" + std::string(word))).string();
  if (!taken(base)) {
    return base;
  }
  for (unsigned n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!taken(candidate)) {
      return candidate;
    }
  }
}

// 16 random bytes as 32 hex digits. The two masked bytes carry the version 4 and variant marks of
// a random UUID, so 122 bits stay random; the dashes are left out.
std::string random_hex32() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += fmt::format("{:02x}", byte);
  }
  return hex;
}

// Must be called before anything else that may set errno.
std::string errno_text() { return std::strerror(errno); }

// Writes the whole text to a fresh private file; the descriptor is closed in every case.
std::expected<void, std::string> write_new_private_file(const fs::path& path,
                                                        std::string_view text) {
  // O_EXCL makes the call fail when the name exists, links included, so no other file is ever
  // written through it. Mode 0600 applies from creation, which leaves no moment when others could
  // open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(errno_text());
  }
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with what remains; a call
  // interrupted by a signal is repeated.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The text is taken before close, which may overwrite errno.
      auto failure = errno_text();
      ::close(fd);
      return std::unexpected(failure);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must reach the disk before the caller renames the file into place; otherwise a crash
  // could leave the registry's name on an empty or partial file.
  if (::fsync(fd) != 0) {
    auto failure = errno_text();
    ::close(fd);
    return std::unexpected(failure);
  }
  // A write error can surface as late as close, so its result counts too. The descriptor is not
  // closed a second time.
  if (::close(fd) != 0) {
    return std::unexpected(errno_text());
  }
  return {};
}

// Whether the folder lies directly in the home folder under the name this registry gives a team
// folder of the word: ".claude-{word}", optionally "-" and a number.
bool named_from_word(const fs::path& home, std::string_view folder, std::string_view word) {
  // With a trailing slash left on, filename() would be empty and parent_path() would be the folder
  // itself.
  const fs::path path(trailing_slashes_removed(folder));
  if (!same_folder(path.parent_path().string(), home.string())) {
    return false;
  }
  const std::string name = path.filename().string();
  const std::string base = ".claude-" + std::string(word);
  if (name == base) {
    return true;
  }
  // For the word "acme", ".claude-acme-3" passes, while ".claude-acme-work", the shape of an added
  // login's folder, is refused below because "work" is not a number.
  if (!name.starts_with(base + "-")) {
    return false;
  }
  const std::string_view number = std::string_view(name).substr(base.size() + 1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Before teams' slugs were read from the session, a team's first folder was named from the team's
// name: such a record's word is its name's. Once the slug is known that folder moves, once, to the
// slug's folder (one nothing exists at yet), and the record follows; the rename is undone when
// the record cannot be written, so the login in it is never lost.
std::optional<TeamFolder> carried_to_slug(const fs::path& home, json::object& document,
                                          const TeamRef& team) {
  if (!team.slug || team.slug->empty()) {
    return std::nullopt;
  }
  const std::string word = folder_slug(*team.slug, "team");
  // Looked up, not indexed: indexing may grow the objects' tables, which would leave the caller's
  // pointers into the document dangling.
  const auto& record = document.at("teams").as_object().at(team.id).as_object();
  // Both are needed to tell that the folder's word came from the name; a record lacking either is
  // left where it is.
  const auto* recorded_word = text_of(record, "slug");
  const auto* recorded_name = text_of(record, "name");
  // A copy, since the document is replaced further down. The caller has already checked that
  // "configDir" is a non-empty string, so the dereference holds.
  const std::string old_folder(*text_of(record, "configDir"));
  // Example: name "Acme Inc", recorded slug "acme-inc", folder ".claude-acme-inc". When the
  // session gives the slug "acme", all tests pass and the folder becomes ".claude-acme". If the
  // recorded slug already equals the new word, differs from the name's slug, or the folder was not
  // named from it, nothing moves.
  if (!recorded_word || !recorded_name || *recorded_word == word ||
      *recorded_word != folder_slug(*recorded_name, "team") ||
      !named_from_word(home, old_folder, *recorded_word)) {
    return std::nullopt;
  }
  // The variant that also looks at the disk is needed here, because rename replaces an existing
  // empty directory without an error.
  const std::string folder = free_account_folder(home, word, registry_folders(document));
  // A recorded folder may not have been created yet; then only the record changes and there is
  // nothing to rename or to undo.
  const bool on_disk = exists_on_disk(old_folder);
  std::error_code error;
  if (on_disk) {
    fs::rename(old_folder, folder, error);
    if (error) {
      return std::nullopt;
    }
  }
  // The edit is made on a copy, so after a failed write the caller's document still names the old
  // folder and can be used further.
  json::object changed = document;
  auto& entry = changed["teams"].as_object()[team.id].as_object();
  entry["name"] = team.name;
  entry["slug"] = word;
  entry["configDir"] = folder;
  if (!write_accounts_registry(home, changed)) {
    if (on_disk) {
      // Puts the folder back where the file on disk still says it is.
      fs::rename(folder, old_folder, error);
    }
    return std::nullopt;
  }
  document = std::move(changed);
  return TeamFolder{folder, old_folder};
}

// The caller must hold registry_lock. A folder already recorded is returned, possibly after a move
// to the slug's name; otherwise one is chosen and recorded. With an unusable file a folder is
// still chosen, but nothing is written.
std::expected<TeamFolder, std::string> team_first_folder_locked(const fs::path& home,
                                                                const TeamRef& team) {
  auto read = read_accounts_registry(home);
  const bool usable = read.has_value();
  json::object document = usable ? std::move(*read) : empty_accounts_registry();
  if (const auto* record = team_record(document, team.id); record && record->is_object()) {
    if (const auto* dir = text_of(record->as_object(), "configDir"); dir && !dir->empty()) {
      if (auto carried = usable ? carried_to_slug(home, document, team) : std::nullopt) {
        return *carried;
      }
      // Copied before the edit below: adding a missing "name" can grow the record's table and
      // leave dir dangling.
      std::string folder(*dir);
      const auto* name = text_of(record->as_object(), "name");
      // Only the display name is refreshed. A failed write is ignored because the folder to return
      // is right either way, and the next call tries again.
      if (usable && (!name || *name != team.name)) {
        document["teams"].as_object()[team.id].as_object()["name"] = team.name;
        (void)write_accounts_registry(home, document);
      }
      return TeamFolder{folder, std::nullopt};
    }
  }
  std::string word;
  const auto* record = team_record(document, team.id);
  const auto* recorded_slug =
      record && record->is_object() ? text_of(record->as_object(), "slug") : nullptr;
  // The word is taken from the recorded slug, then the session's slug, then the team's name. The
  // recorded one comes first so that a record that lost its folder gets a name of the same word
  // again.
  if (recorded_slug && !recorded_slug->empty()) {
    word = folder_slug(*recorded_slug, "team");
  } else if (team.slug && !team.slug->empty()) {
    word = folder_slug(*team.slug, "team");
  } else {
    word = folder_slug(team.name, "team");
  }
  // Only recorded folders are avoided, not those on disk, so a folder that already exists under
  // this name is taken as the team's.
  std::string folder = free_first_folder(home, word, registry_folders(document));
  // An unusable file may still hold records worth keeping, so it is not replaced by the empty
  // document that stands in for it here.
  if (!usable) {
    return TeamFolder{folder, std::nullopt};
  }
  stamp_registry_version(document);
  // read_accounts_registry and empty_accounts_registry both leave "teams" as an object, so
  // as_object cannot throw.
  auto& teams = document["teams"].as_object();
  // Covers an absent team, where indexing has just inserted null, as well as a value of another
  // kind. An existing object is kept with its other members.
  if (!teams[team.id].is_object()) {
    teams[team.id] = json::object{};
  }
  auto& entry = teams[team.id].as_object();
  entry["name"] = team.name;
  entry["slug"] = word;
  entry["configDir"] = folder;
  if (auto written = write_accounts_registry(home, document); !written) {
    return std::unexpected(written.error());
  }
  return TeamFolder{folder, std::nullopt};
}

} // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return std::nullopt;
  }
  return fs::path(home);
}

fs::path accounts_registry_path(const fs::path& home) {
  return home / ".solvance" / "claude-accounts.json";
}

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe.
std::recursive_mutex& registry_lock() {
  static std::recursive_mutex lock;
  return lock;
}

json::object empty_accounts_registry() { return json::object{{"version", 1}, {"teams", json::object{}}}; }

std::optional<json::object> read_accounts_registry(const fs::path& home) {
  const fs::path path = accounts_registry_path(home);
  std::error_code error;
  // The link itself is looked at, so a dangling link is not a missing file: it goes on to the open
  // below, fails there and counts as unusable. A status error other than "not found" takes the
  // same way.
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
    return empty_accounts_registry();
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty buffer sets the fail bit, so a file of zero bytes is unusable too, not an
  // empty registry.
  if (!file || !(text << file.rdbuf())) {
    return std::nullopt;
  }
  boost::system::error_code parse_error;
  json::value parsed = json::parse(text.str(), parse_error);
  if (parse_error || !parsed.is_object() || !registry_shape_ok(parsed.as_object())) {
    return std::nullopt;
  }
  json::object document = std::move(parsed.as_object());
  // Callers index "teams" and call as_object on it without a check, and this line is what they
  // rely on.
  if (!present(document, "teams")) {
    document["teams"] = json::object{};
  }
  return document;
}

// The result does not tell an unusable file from a missing one, so it must never be written back:
// that would replace the unreadable file with an empty one.
json::object load_accounts_registry(const fs::path& home) {
  auto document = read_accounts_registry(home);
  return document ? std::move(*document) : empty_accounts_registry();
}

// The order is: write a temporary file, set its mode, rename it over the registry. Each step runs
// only if the one before succeeded, and the registry itself is touched by the rename alone.
std::expected<void, std::string> write_accounts_registry(const fs::path& home,
                                                         const json::object& document) {
  const fs::path path = accounts_registry_path(home);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(error.message());
  }
  // Placed beside the registry because rename works only within one file system. The process id
  // and random part keep two writers from choosing the same name.
  const fs::path temporary =
      path.parent_path() /
      fmt::format("claude-accounts.json.{}.{}.tmp", ::getpid(), random_hex32());
  std::string text;
  append_pretty_json(text, document, 0);
  text += '\n';
  auto written = write_new_private_file(temporary, text);
  // The mode given to open is reduced by the umask; chmod sets exactly 0600 whatever the umask is.
  if (written && ::chmod(temporary.c_str(), 0600) != 0) {
    written = std::unexpected(errno_text());
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(errno_text());
  }
  // Also reached when the temporary file could not be created; the unlink's result is ignored, and
  // the first error is the one returned.
  if (!written) {
    ::unlink(temporary.c_str());
  }
  return written;
}

std::string unusable_registry_text(const fs::path& home) {
  return fmt::format("{} isn't a registry this app can read", accounts_registry_path(home).string());
}

// A record is kept if it has a non-empty "id" and a "configDir" starting with "/"; others are
// skipped without an error. An unknown team or a missing array gives an empty list.
std::vector<RegistryAccount> registry_accounts(const json::object& document,
                                               const std::optional<std::string>& team_id) {
  const json::array* accounts =
      accounts_array(team_id ? team_record(document, *team_id) : document.if_contains("personal"));
  std::vector<RegistryAccount> kept;
  if (!accounts) {
    return kept;
  }
  for (const auto& element : *accounts) {
    const auto* record = element.if_object();
    const auto* id = record ? text_of(*record, "id") : nullptr;
    const auto* dir = record ? text_of(*record, "configDir") : nullptr;
    if (!id || id->empty() || !dir || !dir->starts_with("/")) {
      continue;
    }
    // The first record of an id wins, the same one that find_registry_account returns if it is
    // valid.
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const RegistryAccount& other) { return other.id == *id; });
    if (seen) {
      continue;
    }
    std::string label;
    if (const auto* given = text_of(*record, "label")) {
      label = std::string(engines::trim_white_space(*given));
    }
    // A label that is absent, not a string or only white space is replaced by the id, so a listed
    // account never has an empty label unless its id is blank.
    kept.push_back({std::string(*id), label.empty() ? std::string(*id) : label, std::string(*dir)});
  }
  return kept;
}

// Takes every string id, also from records that registry_accounts skips, so that a new id does not
// collide with a record that is merely not listed.
std::vector<std::string> registry_ids(const json::object& document) {
  std::vector<std::string> ids;
  for (const auto& [team, accounts] : all_account_arrays(document)) {
    for (const auto& element : *accounts) {
      const auto* record = element.if_object();
      if (const auto* id = record ? text_of(*record, "id") : nullptr) {
        ids.emplace_back(*id);
      }
    }
  }
  return ids;
}

// Collects both kinds of folder: each team's own "configDir" and those of the added logins.
// Duplicates are kept, which does no harm since the list is only searched.
std::vector<std::string> registry_folders(const json::object& document) {
  std::vector<std::string> folders;
  auto add = [&](const json::object& record) {
    if (const auto* dir = text_of(record, "configDir"); dir && !dir->empty()) {
      folders.emplace_back(*dir);
    }
  };
  if (const auto* teams = document.if_contains("teams"); teams && teams->is_object()) {
    for (const auto& member : teams->as_object()) {
      if (const auto* team = member.value().if_object()) {
        add(*team);
      }
    }
  }
  for (const auto& [team, accounts] : all_account_arrays(document)) {
    for (const auto& element : *accounts) {
      if (const auto* record = element.if_object()) {
        add(*record);
      }
    }
  }
  return folders;
}

// The index counts every element of the raw array, skipped ones included. It fits the array from
// registry_accounts_at, not the list from registry_accounts.
std::optional<RegistryPlace> find_registry_account(const json::object& document,
                                                   std::string_view raw_id) {
  for (const auto& [team, accounts] : all_account_arrays(document)) {
    for (std::size_t i = 0; i < accounts->size(); ++i) {
      const auto* record = (*accounts)[i].if_object();
      const auto* id = record ? text_of(*record, "id") : nullptr;
      if (id && *id == raw_id) {
        return RegistryPlace{team, i};
      }
    }
  }
  return std::nullopt;
}

// Null when the holder or its array is missing. The index of the place is not checked against the
// array, so a place must be used on the document it was found in, before its records are added or
// removed.
json::array* registry_accounts_at(json::object& document, const RegistryPlace& place) {
  json::value* holder = nullptr;
  if (place.team_id) {
    auto* teams = document.if_contains("teams");
    holder = teams && teams->is_object() ? teams->as_object().if_contains(*place.team_id) : nullptr;
  } else {
    holder = document.if_contains("personal");
  }
  auto* object = holder ? holder->if_object() : nullptr;
  auto* accounts = object ? object->if_contains("accounts") : nullptr;
  return accounts ? accounts->if_array() : nullptr;
}

void stamp_registry_version(json::object& document) {
  if (!present(document, "version")) {
    document["version"] = 1;
  }
}

// Works on code points after lower-casing, so a multi-byte letter becomes one separator, not
// several. "Café & Co" gives "caf-co": the "é", both spaces and the "&" form one run.
std::string folder_slug(std::string_view text, std::string_view fallback) {
  std::string slug;
  for (char32_t c : engines::decode_code_points(engines::to_lower_full(text)).points) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else if (!slug.empty() && slug.back() != '-') {
      // Nothing is added while the slug is empty or already ends in "-", which keeps out leading
      // and doubled dashes.
      slug += '-';
    }
  }
  auto drop_dashes = [&] {
    while (!slug.empty() && slug.back() == '-') {
      slug.pop_back();
    }
  };
  drop_dashes();
  if (slug.size() > slug_limit) {
    slug.resize(slug_limit);
  }
  // The cut can fall right behind a dash: 39 letters, "-" and more letters are cut to 40
  // characters ending in "-", and this leaves the 39 letters.
  drop_dashes();
  // A text without any ASCII letter or digit, such as a name wholly in Chinese, ends up here with
  // the fallback.
  return slug.empty() ? std::string(fallback) : slug;
}

// Compares the text only: "/home/a//b/" equals "/home/a/b", but links and ".." are not resolved.
bool same_folder(std::string_view a, std::string_view b) {
  return fs::path(trailing_slashes_removed(a)) == fs::path(trailing_slashes_removed(b));
}

std::string free_first_folder(const fs::path& home, std::string_view word,
                              const std::vector<std::string>& used) {
  return numbered_folder(home, word,
                         [&](const std::string& candidate) { return folder_used(candidate, used); });
}

std::string free_account_folder(const fs::path& home, std::string_view word,
                                const std::vector<std::string>& used) {
  return numbered_folder(home, word, [&](const std::string& candidate) {
    return folder_used(candidate, used) || exists_on_disk(candidate);
  });
}

// Draws until the id is unused. randombytes_uniform gives each of the 36 symbols the same chance,
// which a plain remainder of a random byte would not.
std::string new_account_id(const std::vector<std::string>& used) {
  while (true) {
    std::string id;
    for (int i = 0; i < 8; ++i) {
      id += id_symbols[randombytes_uniform(static_cast<std::uint32_t>(id_symbols.size()))];
    }
    if (std::find(used.begin(), used.end(), id) == used.end()) {
      return id;
    }
  }
}

std::expected<TeamFolder, std::string> team_first_folder(const fs::path& home,
                                                         const TeamRef& team) {
  std::lock_guard lock(registry_lock());
  return team_first_folder_locked(home, team);
}

// Adds one record and returns its id and folder only once the file is written; on failure no new
// login is recorded, though the team's first folder may already be.
std::expected<std::pair<std::string, std::string>, std::string>
register_account(const fs::path& home, const std::optional<TeamRef>& team, std::string_view label,
                 const UsedNames& further) {
  std::lock_guard lock(registry_lock());
  // Runs first so that the team has a record to add to and its own folder is among the used ones
  // when the new login's folder is chosen.
  if (team) {
    if (auto first = team_first_folder_locked(home, *team); !first) {
      return std::unexpected(first.error());
    }
  }
  // Read after the team step, since that may have changed the file. This is also where an unusable
  // file stops the change: the team step returns a folder for it without an error.
  auto read = read_accounts_registry(home);
  if (!read) {
    return std::unexpected(unusable_registry_text(home));
  }
  json::object& document = *read;
  std::vector<std::string> ids = registry_ids(document);
  ids.insert(ids.end(), further.ids.begin(), further.ids.end());
  std::vector<std::string> folders = registry_folders(document);
  folders.insert(folders.end(), further.folders.begin(), further.folders.end());
  const std::string id = new_account_id(ids);
  const std::string label_word = folder_slug(label, "account");
  std::string word = label_word;
  json::object* holder = nullptr;
  if (team) {
    // The team step either found this record as an object or wrote one, so as_object holds.
    auto& record = document["teams"].as_object()[team->id].as_object();
    const auto* slug = text_of(record, "slug");
    const std::string team_word =
        folder_slug(slug && !slug->empty() ? std::string_view(*slug) : team->name, "team");
    // The team's word comes first: slug "acme" and label "Work" give the folder
    // ".claude-acme-work". A personal login uses the label's word alone, ".claude-work".
    word = fmt::format("{}-{}", team_word, label_word);
    holder = &record;
  } else {
    if (!document["personal"].is_object()) {
      document["personal"] = json::object{};
    }
    holder = &document["personal"].as_object();
  }
  // Folders on disk are skipped too, so a new login does not land in a folder that already holds
  // something.
  const std::string folder = free_account_folder(home, word, folders);
  // Replaces an absent or null "accounts"; any other kind was already refused when the file was
  // read.
  if (!(*holder)["accounts"].is_array()) {
    (*holder)["accounts"] = json::array{};
  }
  (*holder)["accounts"].as_array().push_back(
      json::object{{"id", id}, {"label", label}, {"configDir", folder}});
  stamp_registry_version(document);
  if (auto written = write_accounts_registry(home, document); !written) {
    return std::unexpected(written.error());
  }
  return std::pair{id, folder};
}

} // namespace lanternix::core
