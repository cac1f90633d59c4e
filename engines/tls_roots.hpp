// The root stores behind `web_roots` and `system_roots`: OpenSSL certificate stores built once
// per process and only read afterwards.
#pragma once

#include "engines/tls.hpp"

#include <openssl/x509_vfy.h>
#include <optional>

namespace lanternix::engines {

class RootStore {
public:
  RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;
  ~RootStore();

  // Adds each PEM certificate of the file; unreadable files and certificates are skipped.
  void add_pem_file(const char* path);
  X509_STORE* store() const { return store_; }
  std::size_t size() const { return count_; }

private:
  X509_STORE* store_;
  std::size_t count_ = 0;
};

// A connect error that names the folder of public roots when neither store holds a single
// root: a machine without them can verify no certificate, and saying so beats reporting every
// server's certificate as unknown. Nothing when there are roots.
std::optional<EngineError> missing_roots_error(const RootStore& web, const RootStore& system);

} // namespace lanternix::engines
