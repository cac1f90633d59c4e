/*
 * Keeps a book of who owns each object and changes an entry only when a removal made here or a
 * signed statement backs the change. A pull builds the book from the store, passes each object's
 * claimed owner through settle, uses what settle answers in place of the claim, and calls save at
 * the end; before that, changes live in memory only. Signing and checking share the same message
 * builders, so statements made here can be checked on another computer. A separate coroutine posts
 * signed owner statements for objects whose ids name no owner.
 */
#include "core/teams/keys/ownership.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"
#include "seal/device_sign.hpp"

#include <set>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string book_key(std::string_view workspace_id) {
  return "owners:" + std::string(workspace_id);
}

// Signer and checker must build the very same bytes: object "o1" passing from "m1" to "m2" in "w1"
// gives "lanternix-transfer|w1|o1|m1|m2". A change to the order or the separators makes every
// statement signed before fail. Because the workspace and object are in the text, a signature
// cannot be carried over to another object.
std::string transfer_message(std::string_view workspace_id, std::string_view object_id,
                             std::string_view from, std::string_view to) {
  return "lanternix-transfer|" + std::string(workspace_id) + "|" + std::string(object_id) + "|" +
         std::string(from) + "|" + std::string(to);
}

// The opening word differs from the one in a transfer, so a signature over one kind of statement
// never checks as the other.
std::string owner_message(std::string_view workspace_id, std::string_view object_id,
                          std::string_view owner) {
  return "lanternix-owner|" + std::string(workspace_id) + "|" + std::string(object_id) + "|" +
         std::string(owner);
}

std::string stated_key(std::string_view workspace_id) {
  return "ownerstated:" + std::string(workspace_id);
}

} // namespace

// `record` is kept by reference and must outlive the book. A stored entry without a readable owner
// is passed over, which leaves its object to the rows below.
OwnerBook::OwnerBook(Core& core, const Workspace& record) : core_(core), record_(record) {
  if (auto stored = kv_value(core.store, book_key(record.id)); stored && stored->is_object()) {
    for (const auto& [id, entry] : stored->get_object()) {
      if (auto owner = cloud_text(entry, "owner")) {
        book_[std::string(id)] = Entry{*owner, cloud_text(entry, "from")};
      }
    }
  }
  // A store made before the book existed: the owners its rows were written with.
  for (const WsObject& object : record.objects) {
    // The book goes before the row: a row's owner fills a gap but never replaces an entry already
    // there.
    if (object.meta.owner && !book_.contains(object.id)) {
      book_[object.id] = Entry{*object.meta.owner, std::nullopt};
      changed_ = true;
    }
  }
}

ClaimedOwner OwnerBook::settle(std::string_view object_id, const ClaimedOwner& claimed) {
  const std::string id(object_id);
  auto known = book_.find(id);
  if (!claimed.owner) {
    // The cloud saying nothing about the owner does not unseat a known one; it only means no
    // transfer is shown. An id the book lacks gets its claim back as it came, without an owner.
    return known == book_.end() ? claimed : ClaimedOwner{known->second.owner, std::nullopt};
  }
  if (known == book_.end()) {
    auto first = first_owner(object_id, claimed);
    if (!first) {
      // Nobody's devices but this member's hand its keys on until its owner is proved.
      return ClaimedOwner{};
    }
    // first_owner may answer with an earlier owner than the one claimed. The comparison below then
    // judges the step from that owner to the claimed one.
    known = book_.emplace(id, std::move(*first)).first;
    changed_ = true;
  }
  Entry& entry = known->second;
  // If the book says "m1" and the cloud says "m2" with no statement that proves it, the answer is
  // "m1" with no transfer and the book stays as it was.
  if (entry.owner != *claimed.owner) {
    if (!transfer_proved(object_id, entry.owner, *claimed.owner, claimed.statement)) {
      return ClaimedOwner{entry.owner, std::nullopt};
    }
    // The new entry is built whole before it is assigned, so `from` gets the old owner before that
    // name is overwritten.
    entry = Entry{*claimed.owner, std::optional<std::string>(entry.owner)};
    changed_ = true;
  }
  // The cloud's `transferFrom` stands only for the transfer proved here, until the new owner's
  // rotation clears it.
  std::optional<std::string> from =
      claimed.transfer_from && claimed.transfer_from == entry.from ? entry.from : std::nullopt;
  // Once the cloud names no transfer any more, the remembered previous owner is dropped. If it
  // names a different member than the one proved here, the answer carries no transfer but the
  // entry keeps its `from`.
  if (!claimed.transfer_from && entry.from) {
    entry.from.reset();
    changed_ = true;
  }
  return ClaimedOwner{entry.owner, std::move(from)};
}

// The caller must have checked that `claimed.owner` is set, since it is read here without a test.
// Having no answer leaves the book untouched, so a later pull can try again with better proof.
std::optional<OwnerBook::Entry> OwnerBook::first_owner(std::string_view object_id,
                                                       const ClaimedOwner& claimed) {
  // Ids made before ids named their owner commit to no one: the owner's own signed word does.
  if (!id_commits_to_owner(object_id)) {
    if (owner_stated(object_id, *claimed.owner, claimed.owner_statement)) {
      return Entry{*claimed.owner, std::nullopt};
    }
    return std::nullopt;
  }
  if (id_bound_to(object_id, record_.id, *claimed.owner)) {
    return Entry{*claimed.owner, std::nullopt};
  }
  // Handed on since it was made: by the member the id was made for, whose transfer is then
  // judged as any other, or by an Admin, whoever held it before.
  auto from = claimed.statement ? cloud_text(*claimed.statement, "from") : std::nullopt;
  if (!from) {
    return std::nullopt;
  }
  // For an id made for "m1" and claimed by "m2", this returns "m1" alone; settle then sees the two
  // differ and asks transfer_proved about "m1" to "m2".
  if (id_bound_to(object_id, record_.id, *from)) {
    return Entry{*from, std::nullopt};
  }
  // `from` is only what the statement says here, not a proved owner, so no owner is passed and a
  // signature by a device of `from` gains nothing from that claim.
  if (statement_proves(object_id, *from, *claimed.owner, *claimed.statement, {})) {
    return Entry{*claimed.owner, *from};
  }
  return std::nullopt;
}

bool OwnerBook::transfer_proved(std::string_view object_id, const std::string& from,
                                const std::string& to, const json::value* statement) {
  // This computer removed the previous owner and the cloud handed the object to me or to an
  // Admin: the statement is this computer's own.
  DeviceProofs proofs(core_, record_);
  // Both halves are needed: the previous owner was removed on this computer, and the receiver is
  // this member or an Admin. Otherwise the cloud could use a removal to hand the object to anyone.
  if (load_removed_members(core_, record_.id).members.contains(from) &&
      (to == record_.me.member_id || proofs.admin(to))) {
    return true;
  }
  // `from` is the owner the book already holds, so it also serves as the proved owner, and a
  // device of that member may sign the object away.
  return statement != nullptr && statement_proves(object_id, from, to, *statement, from);
}

bool OwnerBook::statement_proves(std::string_view object_id, const std::string& from,
                                 const std::string& to, const json::value& statement,
                                 std::string_view proved_owner) {
  auto stated_from = cloud_text(statement, "from");
  auto stated_to = cloud_text(statement, "to");
  auto by = cloud_text(statement, "by");
  auto sig = cloud_text(statement, "sig");
  auto signer = by ? device_public_key(*by) : std::nullopt;
  // A missing field is unequal to any name, so a statement without "from" or "to" fails here along
  // with one that names other members.
  if (stated_from != from || stated_to != to || !signer || !sig) {
    return false;
  }
  const std::string message = transfer_message(record_.id, object_id, from, to);
  // The signature shows that the key in "by" made the statement; may_give then decides whether
  // that key has a say. Neither is enough alone, and both must look at the same "by".
  return seal::device_signature_valid(*signer, seal::text_bytes(message), *sig) &&
         may_give(core_, record_, KeyKind::transfer, *by, proved_owner);
}

bool OwnerBook::owner_stated(std::string_view object_id, const std::string& owner,
                             const json::value* statement) {
  auto stated = statement ? cloud_text(*statement, "owner") : std::nullopt;
  auto by = statement ? cloud_text(*statement, "by") : std::nullopt;
  auto sig = statement ? cloud_text(*statement, "sig") : std::nullopt;
  auto signer = by ? device_public_key(*by) : std::nullopt;
  if (stated != owner || !signer || !sig ||
      !seal::device_signature_valid(*signer, seal::text_bytes(owner_message(record_.id, object_id,
                                                                             owner)),
                                    *sig)) {
    return false;
  }
  // Anyone can sign that they own an id that names no one; only an Admin's word, as for a
  // transfer from no one, tells a computer that never saw the object whose it is.
  return may_give(core_, record_, KeyKind::transfer, *by);
}

void OwnerBook::save() {
  // A pull that taught the book nothing writes nothing. Otherwise the whole book is written over
  // the stored one, not just the entries that changed.
  if (!changed_) {
    return;
  }
  json::object doc;
  for (const auto& [id, entry] : book_) {
    json::object item{{"owner", entry.owner}};
    if (entry.from) {
      item["from"] = *entry.from;
    }
    doc[id] = std::move(item);
  }
  (void)kv_set_value(core_.store, book_key(record_.id), doc);
}

// "by" must be the public half of the key pair that signs, because statement_proves takes its
// checking key from that field.
json::object transfer_statement(Core& core, std::string_view workspace_id,
                                std::string_view object_id, std::string_view from,
                                std::string_view to) {
  const std::string message = transfer_message(workspace_id, object_id, from, to);
  return json::object{
      {"from", from},
      {"to", to},
      {"by", device_key_helper(core)},
      {"sig", seal::device_signature(device_key_pair(core), seal::text_bytes(message))}};
}

json::object owner_statement(Core& core, std::string_view workspace_id, std::string_view object_id,
                             std::string_view owner) {
  const std::string message = owner_message(workspace_id, object_id, owner);
  return json::object{
      {"owner", owner},
      {"by", device_key_helper(core)},
      {"sig", seal::device_signature(device_key_pair(core), seal::text_bytes(message))}};
}

boost::asio::awaitable<void> post_owner_statements(std::shared_ptr<Core> core, RequestScope scope) {
  const auto workspace = current_workspace(*core, scope);
  // Only an Admin's computer goes on, since owner_stated on the receiving side asks the table
  // about the signer with no owner named.
  if (!workspace->team || workspace->me.member_id.empty() ||
      !DeviceProofs(*core, *workspace).admin(workspace->me.member_id)) {
    co_return;
  }
  const std::string workspace_id = workspace->id;
  auto posted =
      kv_string_set(core->store, stated_key(workspace_id)).value_or(std::set<std::string>{});
  bool changed = false;
  for (const WsObject& object : workspace->objects) {
    // An id that already commits to its owner needs no statement, and an object with no owner here
    // leaves nothing to vouch for.
    if (object.type == "pipeline" || id_commits_to_owner(object.id) || !object.meta.owner ||
        posted.contains(object.id)) {
      continue;
    }
    // Only the proof is new in this request: the grants are empty, and the version is the one this
    // computer's copy holds.
    json::object body{
        {"baseVersion", object.version},
        {"ownerProof", owner_statement(*core, workspace_id, object.id, *object.meta.owner)},
        {"grants", json::array{}}};
    CloudRequest put{"PUT",
                     "/v1/workspaces/" + url_encode(workspace_id) + "/objects/" +
                         url_encode(object.id),
                     json::value(std::move(body))};
    // An id joins the posted set only after the cloud accepted it. One failure does not stop the
    // loop, and that object is offered again at the next run.
    if (auto sent = co_await cloud_call_json(core, scope, std::move(put)); sent) {
      posted.insert(object.id);
      changed = true;
    }
  }
  if (changed) {
    (void)kv_set_string_set(core->store, stated_key(workspace_id), posted);
  }
}

} // namespace lanternix::core
