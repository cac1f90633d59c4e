/*
 * Terminates TLS in front of a plain-text port. For each connection the listener calls serve on
 * its own thread, which picks a certificate, completes the handshake, connects to the upstream
 * port and lets relay copy bytes until one side ends. The listener owns and closes the client
 * socket, while serve owns the upstream one.
 */
#include "testing/peers/tls_front.hpp"

#include <csignal>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lanternix::testing {

namespace {

template <auto Free> struct Deleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

SslCtx server_context(const CertifiedKey& cert) {
  SslCtx context(SSL_CTX_new(TLS_server_method()));
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(context.get(), x509);
  SSL_CTX_use_PrivateKey(context.get(), key);
  // The context holds its own references to the certificate and key, so the local ones can be
  // released here.
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return context;
}

// Both directions until either side closes; the TLS side is blocking, so buffered records are
// drained before waiting again.
void relay(SSL* tls, int client, int upstream) {
  char buffer[16384];
  while (true) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll could sleep
    // while data is waiting; go straight to SSL_read instead.
    if (SSL_pending(tls) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) {
        return;
      }
      // Hang-ups and errors also go through recv, which delivers any bytes still queued before it
      // reports the end.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || SSL_write(tls, buffer, static_cast<int>(n)) <= 0) {
          return;
        }
      }
      // SSL_read blocks, so calling it without client activity would hold up data coming from
      // upstream.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
    }
    const int n = SSL_read(tls, buffer, sizeof buffer);
    if (n <= 0 || ::send(upstream, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
      return;
    }
  }
}

} // namespace

TlsFront::TlsFront(std::uint16_t upstream_port, std::vector<CertifiedKey> certs)
    : upstream_port_(upstream_port), certs_(std::move(certs)) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up (a probe does at
  // once) must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Created after the other members are set, since a connection may be served at once.
  listener_ = std::make_unique<ThreadListener>(
      [this](ThreadListener& listener, int fd) { serve(listener, fd); });
}

TlsFront::~TlsFront() = default;

void TlsFront::serve(ThreadListener& listener, int fd) {
  // With two certificates, connections 0, 1 and 2 get entries 0, 1 and 1. The number is taken when
  // the serving thread gets here, so connections opened together may be numbered in either order,
  // and one that fails its handshake still uses up a number.
  const std::size_t index = std::min(accepted_++, certs_.size() - 1);
  SslCtx context = server_context(certs_[index]);
  Ssl tls(SSL_new(context.get()));
  SSL_set_fd(tls.get(), fd);
  if (SSL_accept(tls.get()) != 1) {
    ERR_clear_error();
    return;
  }
  // Connected only after the handshake, so a client that gives up over the certificate never
  // reaches the upstream.
  const int upstream = connect_loopback(upstream_port_);
  if (upstream < 0) {
    return;
  }
  // Tracked so that stopping the listener also wakes a relay blocked on the upstream socket.
  listener.track(upstream);
  relay(tls.get(), fd, upstream);
  listener.untrack(upstream);
  ::close(upstream);
  ERR_clear_error();
}

} // namespace lanternix::testing
