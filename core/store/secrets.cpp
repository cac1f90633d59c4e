/*
 * Seals values under a vault key, stores them as base64 text in SQLite and opens them again. Each
 * sealing uses a context built from the row's identity, a secret's name or a key's workspace,
 * environment, slot and epoch, and opening has to rebuild the same context. Reading runs from the
 * row through base64 and the envelope to the plain value, and writing runs the other way.
 * `migrate_vault_key` walks both tables and moves rows from one vault key to another. Opened byte
 * buffers are wiped once used, but a value returned to the caller is the caller's to clear.
 */
#include "core/store/secrets.hpp"

#include "base/base64.hpp"
#include "seal/contexts.hpp"
#include "seal/sym_envelope.hpp"

#include <sodium.h>

namespace lanternix::core {

namespace {

Rpc<void> done(const Rpc<int64_t>& changed) {
  if (!changed) {
    return std::unexpected(changed.error());
  }
  return {};
}

// Well-formed UTF-8: no overlong forms, surrogates or values beyond U+10FFFF.
bool valid_utf8(const std::vector<unsigned char>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = bytes[i];
    // Continuation bytes still to come; 99 marks lead bytes above 0xF4, which begin no valid
    // sequence.
    size_t extra = 0;
    uint32_t code = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else if (lead >= 0xE0) {
      extra = lead <= 0xEF ? 2 : 99;
      code = lead & 0x0F;
    } else if (lead >= 0xC2) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0x80) {
      // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only begin
      // overlong forms. Two-byte sequences therefore need no check of their own further down.
      return false;
    }
    // The last byte needed sits at `i + extra`, so a sequence cut short by the end is refused
    // before the loop could read past the buffer.
    if (extra == 99 || (extra > 0 && i + extra >= bytes.size())) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Needs the complete code. ED A0 80 gives 0xD800, a surrogate, and F0 8F BF BF gives 0xFFFF,
    // which is overlong in four bytes.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

} // namespace

Rpc<std::optional<std::string>> secret_get(Store& store, std::string_view name) {
  auto rows = store.query(
      "SELECT enc FROM secrets WHERE k = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, name);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(rows->front()));
}

Rpc<void> secret_put(Store& store, std::string_view name, std::string_view enc) {
  auto changed = store.execute(secret_put_sql, name, enc);
  // Runs before the outcome is examined, so it is called after a failed write as well.
  store.secrets_changed();
  return done(changed);
}

Rpc<void> secret_delete(Store& store, std::string_view name) {
  auto changed = store.execute(secret_delete_sql, name);
  store.secrets_changed();
  return done(changed);
}

std::optional<std::vector<unsigned char>> base64_bytes(std::string_view text) {
  return base::base64_decode(text);
}

std::optional<std::vector<unsigned char>> open_sealed_b64(seal::KeyView key, std::string_view enc,
                                                          std::string_view context) {
  auto envelope = base64_bytes(enc);
  if (!envelope) {
    return std::nullopt;
  }
  auto opened = seal::open_sym(key, *envelope, context);
  // Bad base64 and an envelope that does not open give the same empty result, so callers cannot
  // tell a damaged text from a wrong key or context.
  if (!opened) {
    return std::nullopt;
  }
  return std::move(*opened);
}

std::string seal_b64(seal::KeyView key, std::string_view plaintext, std::string_view context) {
  // Written without `=` padding, a form `base64_decode` has to accept when the text is read back.
  return base::base64_encode(seal::seal_sym(key, seal::text_bytes(plaintext), context),
                             base::Padding::without);
}

std::optional<std::string> secret_open_str(seal::KeyView vault_key, std::string_view enc,
                                           std::string_view name) {
  auto opened = open_sealed_b64(vault_key, enc, seal::secret_context(name));
  if (!opened) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  // The text is copied out before the bytes are wiped. Bytes that are not UTF-8 leave it empty,
  // and both paths reach the wipe.
  if (valid_utf8(*opened)) {
    text.emplace(opened->begin(), opened->end());
  }
  sodium_memzero(opened->data(), opened->size());
  return text;
}

Rpc<std::optional<std::string>> secret_read(Store& store, seal::KeyView vault_key,
                                            std::string_view name) {
  auto enc = secret_get(store, name);
  if (!enc) {
    return std::unexpected(enc.error());
  }
  if (!*enc) {
    return std::optional<std::string>();
  }
  // Nothing is also the answer when the stored text does not open, so an empty result does not
  // prove that the secret is absent.
  return secret_open_str(vault_key, **enc, name);
}

Rpc<void> secret_write(Store& store, seal::KeyView vault_key, std::string_view name,
                       std::string_view value) {
  return secret_put(store, name, seal_b64(vault_key, value, seal::secret_context(name)));
}

std::optional<seal::SecretKey> load_env_key(Store& store, seal::KeyView vault_key,
                                            std::string_view workspace_id, std::string_view env_id,
                                            std::string_view slot, int64_t epoch) {
  auto rows = store.query(
      "SELECT enc FROM keys WHERE ws = ? AND env_id = ? AND slot = ? AND epoch = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, workspace_id, env_id, slot,
      epoch);
  // A store failure looks the same to the caller as a missing key; neither is reported as an
  // error.
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  auto opened = open_sealed_b64(vault_key, rows->front(),
                                seal::key_context(workspace_id, env_id, slot, epoch));
  // The key has to be built while the bytes are intact; wiping first would build it from zeroes.
  auto key = seal::key_from_bytes(opened);
  if (opened) {
    sodium_memzero(opened->data(), opened->size());
  }
  return key;
}

sqlite::Result<KeySlot> collect_key_slots(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  KeySlot out{read.text(), read.text(), read.integer()};
  return read.finish(std::move(out));
}

namespace {

struct SealedRow {
  std::string id; // the secret's name, or the key row's rowid
  std::string context;
  std::string enc;
};

// The sealed text under `context` for `to`, when it opens only with `from`.
std::optional<std::string> resealed(seal::KeyView from, seal::KeyView to, const SealedRow& row) {
  // Trying the target key first lets a repeated run pass over rows already moved, so an
  // interrupted migration can be run again.
  if (auto mine = open_sealed_b64(to, row.enc, row.context)) {
    sodium_memzero(mine->data(), mine->size());
    return std::nullopt;
  }
  auto opened = open_sealed_b64(from, row.enc, row.context);
  if (!opened) {
    return std::nullopt;
  }
  // A second copy of the plain value, wiped separately once it has been sealed.
  std::string plain(opened->begin(), opened->end());
  sodium_memzero(opened->data(), opened->size());
  std::string enc = seal_b64(to, plain, row.context);
  sodium_memzero(plain.data(), plain.size());
  return enc;
}

} // namespace

Rpc<std::size_t> migrate_vault_key(Store& store, seal::KeyView from, seal::KeyView to) {
  // Counts rewritten rows across both tables; rows that neither key opens are left as they are and
  // not counted. An error ends the run with the earlier rows already under `to`.
  std::size_t moved = 0;
  auto secrets = store.query("SELECT k, enc FROM secrets", [](const sqlite::Statement& row) {
    sqlite::RowReader read(row);
    std::string name = read.text();
    // Built before `name` is moved into the row below.
    std::string context(seal::secret_context(name));
    SealedRow out{std::move(name), std::move(context), read.text()};
    return read.finish(std::move(out));
  });
  if (!secrets) {
    return std::unexpected(secrets.error());
  }
  for (const SealedRow& row : *secrets) {
    if (auto enc = resealed(from, to, row)) {
      // Goes through `secret_put` so that `secrets_changed` is called for each rewritten secret.
      // The rows were collected beforehand, so no SELECT is still running over the table being
      // updated.
      if (auto put = secret_put(store, row.id, *enc); !put) {
        return std::unexpected(put.error());
      }
      ++moved;
    }
  }
  auto keys = store.query(
      "SELECT rowid, ws, env_id, slot, epoch, enc FROM keys", [](const sqlite::Statement& row) {
        sqlite::RowReader read(row);
        // The rowid travels as text because `SealedRow` serves both tables; it becomes a number
        // again for the UPDATE.
        std::string id = std::to_string(read.integer());
        std::string ws = read.text();
        std::string env_id = read.text();
        std::string slot = read.text();
        std::int64_t epoch = read.integer();
        SealedRow out{std::move(id), seal::key_context(ws, env_id, slot, epoch), read.text()};
        return read.finish(std::move(out));
      });
  if (!keys) {
    return std::unexpected(keys.error());
  }
  for (const SealedRow& row : *keys) {
    if (auto enc = resealed(from, to, row)) {
      if (auto put = store.execute("UPDATE keys SET enc = ? WHERE rowid = ?", *enc,
                                   static_cast<std::int64_t>(std::stoll(row.id)));
          !put) {
        return std::unexpected(put.error());
      }
      ++moved;
    }
  }
  return moved;
}

} // namespace lanternix::core
