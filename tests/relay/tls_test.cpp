// The relay's TLS client: versions, no server name, the certificate chain
// taken as presented, and handshake signatures that must match it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "relay/relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Cert;
using relay_test::Identity;
using relay_test::Peer;
using relay_test::Pkey;
using relay_test::ScriptedServer;

// Takes an extra reference, so the identity and the test's own Pkey each free theirs and one key
// can serve several handshakes.
Pkey share(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return Pkey(key);
}

Cert share(X509* cert) {
  X509_up_ref(cert);
  return Cert(cert);
}

// Equal minimum and maximum pin the server to one version: the handshake either uses it or fails.
std::shared_ptr<Identity> identity(X509* cert, EVP_PKEY* key, int version) {
  auto id = std::make_shared<Identity>();
  id->cert = share(cert);
  id->key = share(key);
  id->min_version = version;
  id->max_version = version;
  return id;
}

struct Handshake {
  std::optional<std::string> error;
  std::vector<std::string> replies;
  std::string version;
  // Starts as true so that a result nobody filled in cannot pass the check for a missing server
  // name.
  bool sni_sent = true;
  int server_failure = 0;
};

// One IMAP job in implicit-TLS mode against a server presenting `id`.
Handshake handshake_with(std::shared_ptr<Identity> id) {
  ScriptedServer server(
      [](Peer& peer) {
        // Returns without noting a problem, because one test wants this failure and checks the
        // recorded reason itself.
        if (!peer.start_tls()) return;
        peer.send("* OK ready\r\n");
        peer.expect("a1 NOOP\r\n");
        peer.send("a1 OK\r\n");
      },
      1, false, std::move(id));
  // The job runs on the test's thread while the server answers on its own. The piece has no line
  // ending, yet the script expects "a1 NOOP\r\n", so the relay has to add the CRLF.
  const auto outcome = relay_test::read_result(vantel::relay::run_relay_job(
      relay_test::job_text("imap", {{"a1 NOOP"}}), relay_test::settings_for(server.port(), 200ms)));
  // finish joins the server thread first; the version, server name and failure reason read below
  // are final only after that.
  const auto problems = server.finish();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  return {outcome.error, outcome.replies, server.tls_version(), server.sni_sent(), server.tls_failure_reason()};
}

// Signs a fixed text with one key and verifies it with the other, which shows whose private half
// signer really holds.
bool signs_as(EVP_PKEY* signer, EVP_PKEY* verifier) {
  const std::string data = "handshake transcript stand-in";
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  // Ample room: a DER-encoded P-256 signature takes at most 72 bytes, and len is cut to the real
  // size by the signing call.
  std::vector<unsigned char> sig(256);
  std::size_t len = sig.size();
  const bool signed_ok = EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, signer) == 1 &&
                         EVP_DigestSign(sign, sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size()) == 1;
  EVP_MD_CTX_free(sign);
  // Reported separately, since a failed signature would otherwise look like a key that does not
  // match.
  EXPECT_TRUE(signed_ok);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, verifier) == 1 &&
                  EVP_DigestVerify(verify, sig.data(), len, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
  EVP_MD_CTX_free(verify);
  // A rejected signature may leave entries in the thread's error queue, which later OpenSSL calls
  // should not find.
  ERR_clear_error();
  return ok;
}

// Each protocol constant is paired with the name SSL_get_version reports for it.
const std::vector<std::pair<int, std::string>> VERSIONS = {{TLS1_2_VERSION, "TLSv1.2"}, {TLS1_3_VERSION, "TLSv1.3"}};

TEST(RelayTls, SpeaksTls12And13WithoutAServerName) {
  const Pkey key = relay_test::make_ec_key();
  const Cert cert = relay_test::make_self_signed(key.get(), "relay-test");
  for (const auto& [version, name] : VERSIONS) {
    SCOPED_TRACE(name);
    const Handshake h = handshake_with(identity(cert.get(), key.get(), version));
    EXPECT_EQ(h.error, std::nullopt);
    EXPECT_EQ(h.replies, (std::vector<std::string>{"a1 OK\r\n"}));
    EXPECT_EQ(h.version, name);
    EXPECT_FALSE(h.sni_sent) << "a server name was sent for an IP address";
  }
}

TEST(RelayTls, TakesThePresentedChainAsItIs) {
  // Expired, for another name, self-signed: none of it is examined.
  const Pkey key = relay_test::make_ec_key();
  // Valid from 30 days ago until yesterday, so the client meets an expired certificate.
  const Cert expired = relay_test::make_self_signed(key.get(), "not-the-bridge.example", -30, -1);
  for (const auto& [version, name] : VERSIONS) {
    SCOPED_TRACE(name);
    const Handshake h = handshake_with(identity(expired.get(), key.get(), version));
    EXPECT_EQ(h.error, std::nullopt);
    EXPECT_EQ(h.version, name);
  }
}

TEST(RelayTls, HandshakeSignedWithAnotherKeyFails) {
  const Pkey shown = relay_test::make_ec_key();
  const Pkey other = relay_test::make_ec_key();
  const Cert cert = relay_test::make_self_signed(shown.get(), "relay-test");
  // The forged key carries the certificate's public half, so the server
  // accepts it with that certificate, but it signs as the other key.
  const Pkey forged = relay_test::make_mismatched_key(shown.get(), other.get());
  // These assertions check the setup: a key that was not built, or that signed correctly after
  // all, would make the rejection below prove nothing.
  ASSERT_TRUE(forged);
  ASSERT_TRUE(signs_as(forged.get(), other.get()));
  ASSERT_FALSE(signs_as(forged.get(), shown.get()));

  for (const auto& [version, name] : VERSIONS) {
    SCOPED_TRACE(name);
    const Handshake bad = handshake_with(identity(cert.get(), forged.get(), version));
    EXPECT_EQ(bad.error, "tls");
    EXPECT_TRUE(bad.replies.empty());
    // The relay rejected the signature (ServerKeyExchange in 1.2,
    // CertificateVerify in 1.3) with a decrypt_error alert.
    EXPECT_EQ(bad.server_failure, SSL_R_TLSV1_ALERT_DECRYPT_ERROR)
        << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, bad.server_failure));

    // The control case: same certificate and version with the matching key, so only the signing
    // key can explain the failure above.
    const Handshake good = handshake_with(identity(cert.get(), shown.get(), version));
    EXPECT_EQ(good.error, std::nullopt);
    EXPECT_EQ(good.version, name);
  }
}

}  // namespace
