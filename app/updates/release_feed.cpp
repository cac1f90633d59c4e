/*
 * Turns the feed's JSON text into a release to install, or into the news that there is none.
 * read_release_feed parses the JSON, compares the feed's version with the running one, and only
 * then looks up the system's entry, so a feed with nothing newer needs no entry for this system.
 * Versions pass through parse_version, which refuses leading zeros and empty parts; the ordering
 * relies on that when it compares numbers as text. The result owns copies of its strings, since
 * the parsed document dies with the call.
 */
#include "app/updates/release_feed.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <tuple>

namespace lanternix::app::updates {

namespace json = boost::json;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros and numbers too large for the type: "0" passes, "01" doesn't, and
// 18446744073709551616 makes from_chars report an overflow.
std::optional<unsigned long long> number_part(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Empty parts are kept, so "1..2" gives three parts and an empty text gives one; parse_version
// counts on this to notice a missing number or identifier. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

const json::value* member(const json::object& object, std::string_view key) {
  return object.if_contains(key);
}

UpdateFailure invalid_release() {
  return failure(FailureKind::no_release, "Could not fetch a valid release JSON from the remote");
}

} // namespace

// Gives equal exactly when the defaulted == does, as both look at the three numbers and every
// identifier.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto order =
          std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      order != 0) {
    return order;
  }
  // A release is newer than any of its pre-releases.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(pre.size(), other.pre.size()); ++i) {
    const bool numeric = all_digits(pre[i]);
    const bool other_numeric = all_digits(other.pre[i]);
    if (numeric && other_numeric) {
      // Without leading zeros the longer number is the larger, so "2" < "10" by length alone, and
      // equal lengths fall through to the text comparison. As nothing is converted, a very long
      // identifier can't overflow.
      if (auto order = pre[i].size() <=> other.pre[i].size(); order != 0) {
        return order;
      }
    } else if (numeric != other_numeric) {
      return numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto order = pre[i].compare(other.pre[i]) <=> 0; order != 0) {
      return order;
    }
  }
  // One list is the start of the other here: "alpha" < "alpha.1".
  return pre.size() <=> other.pre.size();
}

std::optional<SemanticVersion> parse_version(std::string_view text) {
  if (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  // Build metadata goes first because it may hold a dash: in "1.2.3+a-b" the dash must not start a
  // pre-release.
  text = text.substr(0, text.find('+'));
  SemanticVersion version;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty() ||
          part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos ||
          (all_digits(part) && part.size() > 1 && part.front() == '0')) {
        return std::nullopt;
      }
      version.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) {
    return std::nullopt;
  }
  auto major = number_part(core[0]);
  auto minor = number_part(core[1]);
  auto patch = number_part(core[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// A failed uname still yields a key, which is then looked up in the feed like any other.
std::string feed_platform() {
  utsname names{};
  if (uname(&names) != 0) {
    return "linux-unknown";
  }
  return std::string("linux-") + names.machine;
}

std::expected<std::optional<OfferedRelease>, UpdateFailure>
read_release_feed(std::string_view text, std::string_view current, std::string_view platform) {
  boost::system::error_code error;
  // With an error code the parser reports bad JSON there instead of throwing.
  const json::value document = json::parse(text, error);
  if (error || !document.is_object()) {
    return std::unexpected(invalid_release());
  }
  const auto& feed = document.as_object();
  const auto* version = member(feed, "version");
  if (version == nullptr || !version->is_string()) {
    return std::unexpected(invalid_release());
  }
  const auto offered = parse_version(version->as_string());
  const auto running = parse_version(current);
  if (!offered) {
    return std::unexpected(invalid_release());
  }
  if (!running) {
    return std::unexpected(
        failure(FailureKind::other,
                fmt::format("the running version {} is not a semantic version", current)));
  }
  if (!(*offered > *running)) {
    return std::optional<OfferedRelease>();
  }
  const auto* platforms = member(feed, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return std::unexpected(invalid_release());
  }
  // A well-formed feed without this system gets its own message; an entry that is there but lacks
  // a string url or signature counts as an invalid feed.
  const auto* entry = platforms->as_object().if_contains(platform);
  if (entry == nullptr) {
    return std::unexpected(
        failure(FailureKind::no_release,
                fmt::format("the platform `{}` was not found in the response `platforms` object",
                            platform)));
  }
  const auto* url = entry->is_object() ? member(entry->as_object(), "url") : nullptr;
  const auto* signature = entry->is_object() ? member(entry->as_object(), "signature") : nullptr;
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return std::unexpected(invalid_release());
  }
  OfferedRelease release;
  std::string_view name = version->as_string();
  release.version = std::string(name.starts_with('v') ? name.substr(1) : name);
  if (const auto* notes = member(feed, "notes"); notes != nullptr && notes->is_string()) {
    release.notes = std::string(notes->as_string());
  }
  if (const auto* date = member(feed, "pub_date"); date != nullptr) {
    release.date = *date;
  }
  release.url = std::string(url->as_string());
  release.signature = std::string(signature->as_string());
  return release;
}

} // namespace lanternix::app::updates
