/*
 * Checks signed policy documents from the MAC to the key-value table. A Signed holds an epoch, the
 * document's exact text and a MAC made from the master key, the workspace, the epoch and that
 * text, so verify_signed fails once one of them differs. The readers apply field rules to the
 * envelope and to the policy inside it, and member_access then goes from a member to its role and
 * on to the access for an id. Storage has to keep the document text byte for byte, because the MAC
 * covers the text and not its parsed meaning.
 */
#include "base/json_text.hpp"
#include "core/store/kv.hpp"
#include "core/store/signed.hpp"
#include "testing/harness/temp_dir.hpp"

#include <array>
#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

// Compact and in the member order that policy_doc_json writes, because the round trip below
// compares bytes. Member m3 names a role that is not defined.
constexpr std::string_view doc_text =
    R"({"roles":{"admin":{"builtin":true,"export":true,"access":null},"dev":{"builtin":false,"export":false,"access":{"e1":"write","e2":"read"}}},"members":{"m1":"admin","m2":"dev","m3":"gone"}})";

std::array<unsigned char, 32> master_key(unsigned char fill) {
  std::array<unsigned char, 32> key{};
  key.fill(fill);
  return key;
}

// Signs with the key filled with 7, so a check that should pass must use master_key(7) and the
// same workspace.
Signed signed_doc(std::string_view workspace, uint64_t epoch, std::string_view doc) {
  auto key = master_key(7);
  return Signed{epoch, std::string(doc), policy_mac(key, workspace, epoch, doc).value()};
}

TEST(SignedDocs, ASignedPolicyVerifiesOnlyUnchanged) {
  auto key = master_key(7);
  Signed good = signed_doc("ws1", 5, doc_text);
  EXPECT_TRUE(verify_signed(key, "ws1", good));

  // Each copy below departs from the good document in one respect, so a failed check has a single
  // cause.
  Signed changed_byte = good;
  changed_byte.doc[changed_byte.doc.find("read")] = 'R';
  Signed changed_epoch = good;
  changed_epoch.epoch = 6;
  Signed damaged_mac = good;
  // Picks B when the character is already A, so the mac is certain to change whatever it held.
  damaged_mac.mac[3] = damaged_mac.mac[3] == 'A' ? 'B' : 'A';
  Signed short_mac = good;
  // The first 20 characters are still correct; a matching prefix must not be enough.
  short_mac.mac.resize(20);

  EXPECT_FALSE(verify_signed(key, "ws1", changed_byte));
  EXPECT_FALSE(verify_signed(key, "ws1", changed_epoch));
  EXPECT_FALSE(verify_signed(key, "ws2", good));
  EXPECT_FALSE(verify_signed(master_key(8), "ws1", good));
  EXPECT_FALSE(verify_signed(key, "ws1", damaged_mac));
  EXPECT_FALSE(verify_signed(key, "ws1", short_mac));
  // The span's length is known only at run time, so a 16-byte key compiles and has to be refused
  // by the call.
  EXPECT_FALSE(verify_signed(std::span<const unsigned char>(key.data(), 16), "ws1", good));
}

TEST(SignedDocs, TheMacReadsInEitherAlphabetWithOrWithoutPadding) {
  auto key = master_key(7);
  // Find an epoch whose mac uses the characters that differ between the alphabets.
  for (uint64_t epoch = 1; epoch < 200; ++epoch) {
    Signed url = signed_doc("ws1", epoch, doc_text);
    // A mac with neither character is spelled the same in both alphabets and would prove nothing,
    // so the next epoch is tried.
    if (url.mac.find_first_of("-_") == std::string::npos) {
      continue;
    }
    // The same mac bytes in another spelling: - becomes +, _ becomes /, with blanks in front and
    // padding and a newline behind.
    Signed standard = url;
    for (char& c : standard.mac) {
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    standard.mac = "  " + standard.mac + "=\n";
    EXPECT_TRUE(verify_signed(key, "ws1", url));
    EXPECT_TRUE(verify_signed(key, "ws1", standard));
    // One such mac is enough; the failure below is reached only if epochs 1 to 199 give none.
    return;
  }
  FAIL() << "no mac with URL-safe characters";
}

TEST(SignedDocs, ReadingFollowsTheFieldRules) {
  struct Case {
    std::string text;
    std::string error; // empty: reads
  };
  const std::vector<Case> cases{
      {R"({"epoch":1,"doc":"{}","mac":"x","extra":true})", ""},
      {R"({"epoch":1,"doc":"{}"})", "missing field `mac`"},
      {R"({"epoch":1,"epoch":2,"doc":"{}","mac":"x"})", "duplicate field `epoch`"},
      {R"({"epoch":-1,"doc":"{}","mac":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"epoch":"1","doc":"{}","mac":"x"})", "invalid type: string \"1\", expected u64"},
      {R"([1])", "invalid type: sequence, expected struct Signed"},
  };
  // Success is turned into an empty string, so one comparison covers both the cases that read and
  // those that fail.
  for (const Case& c : cases) {
    auto read = read_signed(c.text);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }

  // Here doc is a JSON object and not a string as in Signed, so its inner fields are checked too,
  // down to a role's access values.
  const std::vector<Case> trusted{
      {R"({"epoch":3,"doc":)" + std::string(doc_text) + "}", ""},
      {R"({"epoch":3,"doc":{"roles":{},"members":{}},"doc":{"roles":{},"members":{}}})",
       "duplicate field `doc`"},
      {R"({"epoch":3,"doc":{"roles":{"r":{"builtin":false,"builtin":true,"export":false,"access":null}},"members":{}}})",
       "duplicate field `builtin`"},
      // Two entries under one role id are a map's business: the later one stands.
      {R"({"epoch":3,"doc":{"roles":{"r":{"builtin":false,"export":false,"access":null},"r":{"builtin":true,"export":false,"access":null}},"members":{}}})",
       ""},
      {R"({"epoch":3,"doc":{"roles":{"r":{"builtin":false,"export":false,"access":{"e":"admin"}}},"members":{}}})",
       "unknown variant `admin`, expected one of `none`, `read`, `write`"},
      {R"({"epoch":3,"doc":{"roles":{"r":{"builtin":false,"export":false}},"members":{}}})",
       "missing field `access`"},
      {R"({"epoch":3,"doc":{"roles":{}}})", "missing field `members`"},
  };
  for (const Case& c : trusted) {
    auto read = read_trusted(c.text);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }
  // Index 3 is the case with the repeated role id, so it has to follow the table if cases are
  // added before it. The second entry has builtin true, and that one is kept.
  EXPECT_TRUE(read_trusted(trusted[3].text)->doc.roles.at("r").builtin);
}

TEST(SignedDocs, PolicyDocumentsRoundTripAndGiveEachMembersAccess) {
  auto doc = read_policy_doc(doc_text);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(base::to_json_text(policy_doc_json(*doc)), doc_text);
  // The admin role's access is null, which gives write on any id. For dev the map decides, and an
  // id it lacks, such as e3, gives none. An undefined role (m3) and an unknown member also give
  // none.
  EXPECT_EQ(member_access(*doc, "m1", "anything"), Access::write);
  EXPECT_EQ(member_access(*doc, "m2", "e1"), Access::write);
  EXPECT_EQ(member_access(*doc, "m2", "e2"), Access::read);
  EXPECT_EQ(member_access(*doc, "m2", "e3"), Access::none);
  EXPECT_EQ(member_access(*doc, "m3", "e1"), Access::none);
  EXPECT_EQ(member_access(*doc, "nobody", "e1"), Access::none);
  EXPECT_EQ(base::to_json_text(trusted_json(Trusted{4, *doc})),
            "{\"epoch\":4,\"doc\":" + std::string(doc_text) + "}");
}

TEST(SignedDocs, SignedDocumentsKeepTheirBytesInKv) {
  // Declared before the store, so the store is closed before the folder is deleted.
  auto dir = testing::TempDir::create("lanternix-core-").value();
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  Signed document = signed_doc("ws1", 9, doc_text);
  ASSERT_TRUE(kv_set_signed(*store, "policysrv:ws1", document));
  EXPECT_EQ(kv_text(*store, "policysrv:ws1").value(), base::to_json_text(signed_json(document)));
  EXPECT_TRUE(kv_text(*store, "policysrv:ws1")->starts_with("{\"epoch\":9,\"doc\":"));
  auto back = kv_signed(*store, "policysrv:ws1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->doc, doc_text);
  EXPECT_TRUE(verify_signed(master_key(7), "ws1", *back));

  // The stored text parses as JSON but has no mac, and kv_signed then gives nothing, just as for a
  // key that was never set.
  ASSERT_TRUE(kv_set_text(*store, "policysrv:ws2", R"({"epoch":1,"doc":"{}"})"));
  EXPECT_FALSE(kv_signed(*store, "policysrv:ws2"));
  EXPECT_FALSE(kv_signed(*store, "policysrv:missing"));
}

} // namespace
} // namespace lanternix::core
