/*
 * Connects to a server, asks for encryption in a TDS pre-login and runs a TLS handshake to learn
 * why its certificate fails verification. The socket class adds and strips packet headers, while
 * OpenSSL works on memory buffers that the handshake loop empties into packets and fills from
 * them. A reason comes back only when verification itself failed. Connection, setup and protocol
 * failures give nothing, so an empty result does not prove that the certificate is valid.
 */
#include "db/sqlserver/certificate_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavrin::sqlserver {

namespace {

constexpr uint8_t kPreloginPacket = 0x12;
constexpr size_t kTdsHeader = 8;

class ProbeSocket {
 public:
  // Failure is not reported here: fd_ stays -1 and open() tells the caller. The resolved addresses
  // are tried in order until one connects.
  ProbeSocket(const std::string& host, uint16_t port, std::chrono::seconds limit) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    // The limit applies to single socket calls, not to the probe as a whole, and zero means no
    // timeout.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
  }
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  bool send_packet(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(kTdsHeader);
    // The length is big-endian and includes the header: the 18-byte pre-login payload gives 26,
    // sent as 0x00 0x1A. Two bytes hold at most 65535, so a payload may have up to 65527 bytes.
    const size_t length = kTdsHeader + payload.size();
    packet[0] = kPreloginPacket;
    packet[1] = 0x01;  // end of message
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length & 0xff);
    packet[6] = 1;
    packet.insert(packet.end(), payload.begin(), payload.end());
    return write_all(packet.data(), packet.size());
  }

  // One packet's payload; nothing when the link ended or timed out.
  std::optional<std::vector<uint8_t>> read_packet() {
    uint8_t header[kTdsHeader];
    if (!read_all(header, sizeof header)) return std::nullopt;
    const size_t length = (size_t{header[2]} << 8) | header[3];
    // A length below 8 would make the subtraction wrap around to a huge size; exactly 8 is an
    // empty payload.
    if (length < kTdsHeader) return std::nullopt;
    std::vector<uint8_t> payload(length - kTdsHeader);
    if (!read_all(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }

 private:
  bool write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
      // Without MSG_NOSIGNAL, writing to a link the server has closed would raise SIGPIPE, which
      // ends the process by default. A send may also take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool read_all(uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

// VERSION and ENCRYPTION (on), as the login's own pre-login asks.
std::vector<uint8_t> prelogin_request() {
  // Offsets count from the start of the payload: two 5-byte entries and the end mark fill bytes 0
  // to 10, so the data begins at 11.
  return {0x00, 0x00, 0x0B, 0x00, 0x06,  // VERSION at 11, 6 bytes
          0x01, 0x00, 0x11, 0x00, 0x01,  // ENCRYPTION at 17, 1 byte
          0xFF,                          // end of options
          0x0E, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x01};
}

// The server's ENCRYPTION answer, when it gave one.
std::optional<uint8_t> encryption_answer(const std::vector<uint8_t>& reply) {
  for (size_t at = 0; at + 5 <= reply.size() && reply[at] != 0xFF; at += 5) {
    // The offset comes from the server and is checked against the reply's size before use: 0x00
    // 0x11 means byte 17, which needs a reply of at least 18 bytes.
    const size_t offset = (size_t{reply[at + 1]} << 8) | reply[at + 2];
    if (reply[at] == 0x01 && offset < reply.size()) return reply[offset];
  }
  return std::nullopt;
}

struct SslDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

bool is_ip_address(const std::string& host) {
  // An in6_addr has room for either family's address; only whether the text parses matters.
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

}  // namespace

std::optional<std::string> certificate_problem(const std::string& host, uint16_t port, const TlsOptions& tls,
                                               std::chrono::seconds limit) {
  // With this option set the certificate is not to be judged, so no connection is opened.
  if (tls.trust_server_certificate) return std::nullopt;
  ProbeSocket link(host, port, limit);
  if (!link.open() || !link.send_packet(prelogin_request())) return std::nullopt;
  auto reply = link.read_packet();
  // ENCRYPT_NOT_SUP: the server refused encryption, not a certificate.
  if (!reply || encryption_answer(*reply).value_or(2) == 2) return std::nullopt;

  std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::nullopt;
  // With SSL_VERIFY_PEER a failed check ends the client's handshake and leaves its reason in the
  // verify result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const bool trusted = tls.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                           : SSL_CTX_load_verify_locations(ctx.get(), tls.ca_file.c_str(), nullptr) == 1;
  if (!trusted) return std::nullopt;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return std::nullopt;
  // An address is matched against the certificate's IP entries, and no server name is sent because
  // SNI carries host names only.
  if (is_ip_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  // The handshake travels inside pre-login packets: the TLS records go
  // through memory and each flight is one packet.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object now owns both buffers, so they are not freed here.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  for (int round = 0; round < 20; ++round) {
    const int rc = SSL_do_handshake(ssl.get());
    // Output is sent before the result is looked at, since a finished handshake can still have its
    // last flight waiting and a failed one its alert.
    if (size_t pending = BIO_ctrl_pending(out); pending > 0) {
      std::vector<uint8_t> flight(pending);
      BIO_read(out, flight.data(), static_cast<int>(pending));
      if (!link.send_packet(flight)) break;
    }
    if (rc == 1) return std::nullopt;
    // Only a wait for more input continues the loop. TLS records split over several packets also
    // end up here, and the next round reads on.
    if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) break;
    auto records = link.read_packet();
    if (!records) break;
    BIO_write(in, records->data(), static_cast<int>(records->size()));
  }
  // OpenSSL's error queue belongs to the thread, so leftovers could mislead a later call.
  ERR_clear_error();
  // A handshake that broke off before the certificate was checked leaves X509_V_OK and so gives no
  // reason.
  const long verdict = SSL_get_verify_result(ssl.get());
  if (verdict == X509_V_OK) return std::nullopt;
  return std::string(X509_verify_cert_error_string(verdict));
}

std::string untrusted_certificate_text(std::string_view reason) {
  return fmt::format(
      "The server's certificate was not trusted ({}). Turn on \"Trust server certificate\" for this connection "
      "to accept the certificate the server presents.",
      reason);
}

}  // namespace kavrin::sqlserver
