// SHA-256 in lower-case hexadecimal, fed piece by piece or given all at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace lanternix::speech {

class Sha256 {
public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

private:
  ::evp_md_ctx_st* context_;
};

std::string sha256_hex(std::string_view bytes);

} // namespace lanternix::speech
