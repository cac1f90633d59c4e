#include "tunnel/key_decoder.hpp"

#include "tunnel/key_text.hpp"
#include "tunnel/putty_key.hpp"
#include "tunnel/secret_bytes.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace lanternix::tunnel {

namespace {

// libssh's decoder reports why it failed only through its log, which is per thread: for the
// length of one decode this thread's log goes here, and the last warning is the description.
class DecoderLog {
public:
  DecoderLog()
      : previous_callback_(ssh_get_log_callback()), previous_level_(ssh_get_log_level()),
        previous_data_(ssh_get_log_userdata()) {
    ssh_set_log_callback(&DecoderLog::take);
    ssh_set_log_userdata(this);
    ssh_set_log_level(SSH_LOG_WARN);
  }
  DecoderLog(const DecoderLog&) = delete;
  DecoderLog& operator=(const DecoderLog&) = delete;
  ~DecoderLog() {
    // libssh refuses a null callback; ours stays behind and does nothing without its data.
    if (previous_callback_ != nullptr) {
      ssh_set_log_callback(previous_callback_);
    }
    ssh_set_log_userdata(previous_data_);
    ssh_set_log_level(previous_level_);
  }

  std::string description() const {
    return last_.empty() ? std::string("unrecognised key data") : last_;
  }

private:
  static void take(int, const char* function, const char* message, void* data) {
    if (data == nullptr || message == nullptr) {
      return;
    }
    std::string_view text = message;
    if (function != nullptr) {
      std::string prefix = std::string(function) + ": ";
      if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
      }
    }
    static_cast<DecoderLog*>(data)->last_ = std::string(text);
  }

  ssh_logging_callback previous_callback_;
  int previous_level_;
  void* previous_data_;
  std::string last_;
};

// Answers libssh's passphrase question with "none", and remembers that it was asked: the
// question is how libssh says that a key is encrypted.
int refuse_passphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return SSH_ERROR;
}

std::expected<PrivateKey, DecodeError>
decode_with_libssh(std::string_view text, std::optional<std::string_view> passphrase) {
  SecretText terminated(text.data(), text.size());
  SecretText secret =
      passphrase ? SecretText(passphrase->data(), passphrase->size()) : SecretText();
  bool asked = false;
  DecoderLog log;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(terminated.c_str(), passphrase ? secret.c_str() : nullptr,
                                         &refuse_passphrase, &asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    return std::unexpected(DecodeError{.encrypted = asked, .description = log.description()});
  }
  return PrivateKey(key);
}

} // namespace

void SshKeyFree::operator()(ssh_key_struct* key) const {
  ssh_key_free(key);
}

std::expected<PrivateKey, DecodeError>
decode_key_guarded(std::string_view text, std::optional<std::string_view> passphrase) {
  if (passphrase && passphrase->empty()) {
    passphrase.reset();
  }
  if (!is_putty_text(text)) {
    return decode_with_libssh(text, passphrase);
  }
  auto rebuilt = putty_to_openssh(text, passphrase);
  if (!rebuilt) {
    return std::unexpected(rebuilt.error());
  }
  return decode_with_libssh(std::string_view(rebuilt->data(), rebuilt->size()), std::nullopt);
}

} // namespace lanternix::tunnel
