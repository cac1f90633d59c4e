/*
 * Builds the texts that tie a sealed blob to its place, by joining a label, ids, slot and epoch
 * with '|', and picks the context for a named local secret. Sealer and opener must pass identical
 * values.
 */
#include "seal/contexts.hpp"

namespace lanternix::seal {

namespace {

std::string joined(std::string_view label, std::string_view workspace_id, std::string_view id,
                   std::string_view slot, std::int64_t epoch) {
  std::string out;
  // The 24 covers four separators and the longest 64-bit epoch, 20 characters with its minus sign.
  out.reserve(label.size() + workspace_id.size() + id.size() + slot.size() + 24);
  for (std::string_view field : {label, workspace_id, id, slot}) {
    out.append(field).push_back('|');
  }
  out.append(std::to_string(epoch));
  return out;
}

} // namespace

std::string grant_context(std::string_view workspace_id, std::string_view object_id,
                          std::string_view slot, std::int64_t epoch) {
  return joined(grant_label, workspace_id, object_id, slot, epoch);
}

std::string key_context(std::string_view workspace_id, std::string_view env_id,
                        std::string_view slot, std::int64_t epoch) {
  return joined(key_context_prefix, workspace_id, env_id, slot, epoch);
}

std::string_view secret_context(std::string_view secret_name) {
  constexpr std::string_view device_key = "device_key";
  // "device_key:42" maps to "device_key", but "device_key2" stays whole because the colon is
  // required. In that case the result views the caller's text and must not outlive it.
  if (secret_name.starts_with(device_key) && secret_name.size() > device_key.size() &&
      secret_name[device_key.size()] == ':') {
    return device_key;
  }
  return secret_name;
}

} // namespace lanternix::seal
