// Why a check or an install of an update failed, as the updater raises it, and the message the
// person reads for it (`update_error_text`). Each failure keeps the updater's own English
// description for the log; only the message goes to the page.
#pragma once

#include <string>

namespace lanternix::app::updates {

enum class FailureKind {
  no_release,       // no valid release document, or no entry for this system
  unreachable,      // the HTTP client failed, or the download answered outside 200..299
  stalled,          // the download sent nothing for the stall limit
  bad_signature,    // minisign failure, bad Base64, a signature that cannot be decoded
  wrong_format,     // the download is not a package this installation takes
  signed_other,     // signed for another version than announced
  unsigned_version, // the signature does not state its version
  other,            // anything else: the description is the message
};

struct UpdateFailure {
  FailureKind kind = FailureKind::other;
  std::string detail;         // the updater's own description (English)
  std::string signed_version; // signed_other: the version the signature states
  std::string announced;      // signed_other: the version the feed announced
};

UpdateFailure failure(FailureKind kind, std::string detail);

// The message for the person, in the current language.
std::string update_error_text(const UpdateFailure& failure);

} // namespace lanternix::app::updates
