// Whose each object of a team workspace is, as this computer can prove it, rather than as the
// cloud's `ownerId` says. The owner decides whose devices may hand this computer the object's
// keys and, on the owner's own computer, that the object is its to share and rotate; so an owner
// changes only through a transfer this computer can check (kv "owners:{ws}": object id to
// {"owner", "from"}).
//
// A transfer from P to N counts when a key the giving table lets hand it over says so: this
// computer itself removed P (its own device is an Admin's), or the object carries a transfer
// statement {from, to, by, sig} signed by a device proved for an Admin or for P. Otherwise the
// object stays P's and the cloud's `transferFrom` is ignored: nothing rotates and no notice
// shows. The first owner of an object is the one it had in this computer's store, else the one
// its id was made for (core/workspaces/owner_ids.hpp), or someone that member or an Admin proved
// a transfer to; until one of those holds the object has no owner here, so only this member's
// own devices hand on its keys. An id made before ids named their owner commits to no one, and
// anyone may sign that it is theirs: its owner counts at first sight only with a statement
// {owner, by, sig} ("ownerProof") signed by a device proved for an Admin, whose computer vouches
// for the owner its own record holds and posts it at its next sync.
#pragma once

#include "core/scope.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The owner and the transfer of one object as the cloud states them.
struct ClaimedOwner {
  std::optional<std::string> owner;
  std::optional<std::string> transfer_from;
  const boost::json::value* statement = nullptr; // the object's "transferProof", when present
  const boost::json::value* owner_statement = nullptr; // its "ownerProof", when present
};

class OwnerBook {
public:
  // `record` is the workspace as this pull will store it: its members and policy prove
  // statements; its objects are still the ones stored before the pull.
  OwnerBook(Core& core, const Workspace& record);

  // What this computer takes the object's owner and transfer to be.
  ClaimedOwner settle(std::string_view object_id, const ClaimedOwner& claimed);
  void save();

private:
  struct Entry {
    std::string owner;
    std::optional<std::string> from;
  };

  // The owner of an object this computer has not seen before; none while the cloud's word is
  // all there is for an id that names its owner.
  std::optional<Entry> first_owner(std::string_view object_id, const ClaimedOwner& claimed);
  bool transfer_proved(std::string_view object_id, const std::string& from, const std::string& to,
                       const boost::json::value* statement);
  // The statement of a transfer from `from` to `to` is signed by a device the table lets hand
  // it over; `proved_owner` is the member proved to hold it before (empty: nobody, so only an
  // Admin's device will do).
  bool statement_proves(std::string_view object_id, const std::string& from, const std::string& to,
                        const boost::json::value& statement, std::string_view proved_owner);
  // The owner's statement names `owner` and is signed by a device proved for that member.
  bool owner_stated(std::string_view object_id, const std::string& owner,
                    const boost::json::value* statement);

  Core& core_;
  const Workspace& record_;
  std::map<std::string, Entry> book_;
  bool changed_ = false;
};

// The signed statement that the object passes from `from` to this computer's member, made with
// this computer's device key: {"from", "to", "by", "sig"}.
boost::json::object transfer_statement(Core& core, std::string_view workspace_id,
                                       std::string_view object_id, std::string_view from,
                                       std::string_view to);

// The signed statement that the object is the owner's, for an object whose id names no owner:
// {"owner", "by", "sig"}, made with this computer's device key.
boost::json::object owner_statement(Core& core, std::string_view workspace_id,
                                    std::string_view object_id, std::string_view owner);

// An Admin's computer posts its statement of the owner it holds for each object whose id names no
// owner, once per object (kv "ownerstated:{ws}": the ids posted); failures wait for the next sync.
boost::asio::awaitable<void> post_owner_statements(std::shared_ptr<Core> core, RequestScope scope);

} // namespace lanternix::core
