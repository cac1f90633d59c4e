/*
 * Wraps one OpenSSL digest context, which the constructor allocates and starts, update feeds, hex
 * finishes and the destructor frees; sha256_hex runs that whole sequence over a single buffer.
 */
#include "speech-kit/digest.hpp"

#include "base/text.hpp"

#include <openssl/evp.h>

namespace lanternix::speech {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(context_, data, size);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  // The buffer fits OpenSSL's largest digest, so length picks the bytes in use: 32 here, giving 64
  // characters.
  return base::lower_hex(std::span<const unsigned char>(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

} // namespace lanternix::speech
