// The release feed: one JSON document on the download site that names the newest release, its
// notes and date, and per system the address of the package and its minisign signature:
//
//   {"version": "0.4.0", "notes": "…", "pub_date": "2026-11-30T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/lanternix-0.4.0.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
//
// Versions are semantic versions ("v" in front is allowed); a release is offered only when it is
// newer than the running version.
#pragma once

#include "app/updates/update_failure.hpp"

#include <boost/json/value.hpp>
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app::updates {

struct SemanticVersion {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre; // pre-release identifiers; empty for a release

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const = default;
};

// None for anything that is not a semantic version; build metadata ("+…") is dropped.
std::optional<SemanticVersion> parse_version(std::string_view text);

// What the feed offers for this system.
struct OfferedRelease {
  std::string version;              // as the feed writes it, without a leading "v"
  std::optional<std::string> notes; // release notes
  boost::json::value date;          // the feed's "pub_date" as given, null when absent
  std::string url;                  // where the package is
  std::string signature;            // Base64 of the minisign signature file
};

// The feed key of this computer's system: "linux-" and the machine ("x86_64", "aarch64", …).
std::string feed_platform();

// Reads the feed's text: none when it offers nothing newer than `current`.
std::expected<std::optional<OfferedRelease>, UpdateFailure>
read_release_feed(std::string_view text, std::string_view current, std::string_view platform);

} // namespace lanternix::app::updates
