// TLS client configurations: the capturing one of the probe and the strict one of our own
// clients. Both replace OpenSSL's chain verification with a callback; the handshake signature is
// still checked by OpenSSL against the leaf's key.
#include "engines/tls_roots.hpp"

#include <openssl/ssl.h>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

// Copies the certificates out as DER, because the X509 objects belong to the verification context
// and can't be kept past the callback.
CertChain store_chain(X509_STORE_CTX* context) {
  CertChain chain;
  const auto push = [&](X509* cert) {
    // A null pointer makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free. A
    // certificate that can't be encoded is left out of the chain.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) {
      chain.emplace_back(der, der + length);
      OPENSSL_free(der);
    }
  };
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (untrusted == nullptr || sk_X509_num(untrusted) == 0) {
    if (leaf != nullptr) {
      push(leaf);
    }
    return chain;
  }
  // OpenSSL hands the peer's chain as sent: leaf first, then the intermediates.
  for (int i = 0; i < sk_X509_num(untrusted); ++i) {
    push(sk_X509_value(untrusted, i));
  }
  return chain;
}

// Returning 1 lets the handshake go on whatever the chain is; the verdict comes later from
// `evaluate_tls`.
int capture_callback(X509_STORE_CTX* context, void* arg) {
  static_cast<CaptureVerifier*>(arg)->capture(store_chain(context));
  return 1;
}

std::shared_ptr<asio::ssl::context> client_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    throw std::runtime_error("protocol versions refused");
  }
  // Without verify_peer an OpenSSL client carries on after a failed verification, so a 0 from
  // `strict_verify_callback` would not stop the handshake.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

} // namespace

int strict_verify_callback(X509_STORE_CTX* context, void* strict_verifier) {
  if (strict_accepts(*static_cast<const StrictVerifier*>(strict_verifier), store_chain(context))) {
    return 1;
  }
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

void CaptureVerifier::capture(CertChain chain) {
  std::lock_guard lock(mutex_);
  chain_ = std::move(chain);
}

CertChain CaptureVerifier::take() {
  std::lock_guard lock(mutex_);
  // Moving out of the optional leaves it engaged, so the reset is what makes a second take return
  // an empty chain.
  CertChain chain = chain_ ? std::move(*chain_) : CertChain{};
  chain_.reset();
  return chain;
}

// The context keeps only a raw pointer to the verifier, so both members must stay alive until the
// handshake is over.
CaptureConfig capture_config() {
  CaptureConfig config{client_context(), std::make_shared<CaptureVerifier>()};
  SSL_CTX_set_cert_verify_callback(config.context->native_handle(), capture_callback,
                                   config.verifier.get());
  return config;
}

EngineResult<TlsClientConfig> tls_setup(const ConnParams& params,
                                        const std::optional<TlsPeer>& peer, bool http) {
  auto verifier = strict_verifier(params, peer);
  if (!verifier) {
    return std::unexpected(verifier.error());
  }
  // The verifier lives exactly as long as the context that calls it.
  struct Holder {
    std::shared_ptr<asio::ssl::context> context;
    StrictVerifier verifier;
  };
  try {
    auto holder = std::make_shared<Holder>(Holder{client_context(), *verifier});
    SSL_CTX* native = holder->context->native_handle();
    // The pointer must be to the holder's copy; the local `verifier` is gone once this function
    // returns.
    SSL_CTX_set_cert_verify_callback(native, strict_verify_callback, &holder->verifier);
    if (http) {
      // ALPN wants each protocol name prefixed by its length: 8, then the eight characters of
      // "http/1.1".
      static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
    }
    // The aliasing constructor points at the context but shares ownership of the whole holder. An
    // SSL object keeps only the native SSL_CTX alive, so callers must hold this pointer for as
    // long as a handshake may run.
    std::shared_ptr<asio::ssl::context> context(holder, holder->context.get());
    return TlsClientConfig{std::move(context), verifier->name};
  } catch (const std::exception& error) {
    return std::unexpected(connect_error(std::string("TLS setup: ") + error.what()));
  }
}

} // namespace lanternix::engines
