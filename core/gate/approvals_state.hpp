// The records in `Core` of writes that wait for a person: confirmations the user gives in the
// window, and approvals answered within a time limit, locally or from a tablet with a signed
// decision. The boot builds them empty; the write gate fills and resolves them.
//
// The verifier of tablet decisions sits in a slot of its own: until remote access installs its
// verifier, the slot holds one that refuses every decision.
#pragma once

#include "core/scope.hpp"
#include "core/set_once.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

struct PendingWrite;    // a write that waits for the user's confirmation
struct PendingApproval; // an approval that waits for its answer

struct Confirmations {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PendingWrite>> by_token; // keyed by the confirm token
};

// What a verified tablet decision says.
struct VerifiedDecision {
  std::string decision;     // "allow" or "deny"
  boost::json::value extra; // the signed extra: an object, or null when none was signed
};

class DecisionVerifier {
public:
  virtual ~DecisionVerifier() = default;
  // The signed decision for that kind and id, or the reason it is refused.
  virtual std::expected<VerifiedDecision, std::string>
  verify_decision(const ScreenContext& screen, std::string_view token, std::string_view kind,
                  std::string_view id) const = 0;
};

// The slot's first occupant.
class RefusingVerifier final : public DecisionVerifier {
public:
  std::expected<VerifiedDecision, std::string> verify_decision(const ScreenContext&,
                                                               std::string_view, std::string_view,
                                                               std::string_view) const override {
    return std::unexpected("no verifier for remote approvals is installed");
  }
};

class Approvals {
public:
  Approvals() : verifier_(std::make_shared<RefusingVerifier>()) {}

  // How long an approval waits for its answer: 600 s, shorter only where tests set it.
  std::chrono::milliseconds approval_wait() const {
    std::shared_lock lock(wait_mutex_);
    return wait_;
  }
  void set_approval_wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(wait_mutex_);
    wait_ = wait;
  }

  // The verifier in the slot; the slot's lock is held only for the copy.
  std::shared_ptr<const DecisionVerifier> verifier() const {
    std::shared_lock lock(verifier_mutex_);
    return verifier_;
  }
  void install_verifier(std::shared_ptr<const DecisionVerifier> verifier) {
    std::unique_lock lock(verifier_mutex_);
    verifier_ = std::move(verifier);
  }

  std::mutex pending_mutex;
  std::map<std::string, std::shared_ptr<PendingApproval>> pending; // keyed by approval id

  // Tells the paired tablets that the approval waits; set once by remote access at the core's
  // start. It starts its own task and returns at once: the approval never waits for a push.
  SetOnce<std::function<void(std::shared_ptr<Core>, std::string approval_id)>> tablet_push;

private:
  mutable std::shared_mutex wait_mutex_;
  std::chrono::milliseconds wait_{std::chrono::seconds(600)};
  mutable std::shared_mutex verifier_mutex_;
  std::shared_ptr<const DecisionVerifier> verifier_;
};

} // namespace lanternix::core
