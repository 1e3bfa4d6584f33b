/*
 * Runs a small TLS server on a loopback port that the kernel picks. The constructor makes the key,
 * the certificate and the context, writes the certificate for clients, opens the listening socket
 * and only then starts the thread. From there serve polls, accepts, does the handshake, gets the
 * target from read_target and sends what the handler returns. The test's thread and the server's
 * share the atomic stop flag and request count; the other members serve uses are set before the
 * thread starts.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vo::net::testing {

struct TlsServer::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  // The free functions accept null, so this also cleans up when the constructor throws halfway.
  // The context holds its own references to the certificate and key.
  ~Tls() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("tls server: certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for the address 127.0.0.1, valid from an hour ago for a day.
X509* self_signed(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) throw std::runtime_error("tls server: certificate");
  // Version numbers count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // Clients match an IP address in the URL against this entry, not against a DNS name.
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    throw std::runtime_error("tls server: signing");
  }
  return cert;
}

// Reads up to the end of the request head; the request target, or "" when none arrived.
std::string read_target(SSL* ssl) {
  std::string head;
  char buf[4096];
  // The limit is checked before each read, so a head can pass it by up to one buffer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t first = head.find(' ');
  const size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  // "GET /x?y HTTP/1.1" has spaces at 3 and 8, so this takes 4 characters from position 4: "/x?y".
  return head.substr(first + 1, second - first - 1);
}

}  // namespace

TlsServer::TlsServer(Handler handler)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
  tls_->key = EVP_EC_gen("P-256");
  if (tls_->key == nullptr) throw std::runtime_error("tls server: key");
  tls_->cert = self_signed(tls_->key);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, tls_->cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key) != 1) {
    throw std::runtime_error("tls server: context");
  }

  std::string name = (std::filesystem::temp_directory_path() / "vo-tls-XXXXXX").string();
  // mkstemp replaces the X's in place, so ca_file_ can take the name only afterwards.
  const int file = ::mkstemp(name.data());
  if (file < 0) throw std::runtime_error("tls server: certificate file");
  ca_file_ = name;
  FILE* out = ::fdopen(file, "w");
  const bool written = out != nullptr && PEM_write_X509(out, tls_->cert) == 1;
  // Also closes the descriptor and flushes the PEM text, which clients read by path.
  if (out != nullptr) std::fclose(out);
  if (!written) throw std::runtime_error("tls server: writing the certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("tls server: listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  // Joined before the socket is closed, since serve still polls it; an idle server notices the
  // flag within about 50 ms.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

std::string TlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // looks at stopping_ every 50 ms
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake, as when a client rejects the certificate, drops this connection only and
    // is not counted.
    if (SSL_accept(ssl) == 1) {
      const std::string target = read_target(ssl);
      if (!target.empty()) {
        // Runs on the server's thread: state shared with the test needs synchronization, and an
        // exception would end the process.
        const std::string reply = handler_(target);
        // Counted before the reply is sent, so a client that has its reply finds itself counted.
        ++requests_;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
      // Sends close_notify, which tells the client that the reply ended and was not cut off.
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace vo::net::testing
