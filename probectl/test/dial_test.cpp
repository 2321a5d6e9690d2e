// check --dial against the substitute central server, over ws and over wss
// with a test authority made here: trusted, untrusted, expired, and a port
// where nobody listens; and against a scripted server, the answers to the
// handshake: upgraded, refused, turned away for want of credentials.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>

#include "run_probectl.h"
#include "temp_dir.h"
#include "ws_test_server.h"

namespace probectl_test {
namespace {

// A key and its certificate, freed with the record.
struct Issued {
  // Takes ownership of both pointers; the caller must not free them.
  Issued(EVP_PKEY* k, X509* c) : key(k), cert(c) {}
  // Leaves nulls behind, so the destructor of the moved-from record frees nothing: both OpenSSL
  // free functions accept null.
  Issued(Issued&& other) noexcept
      : key(std::exchange(other.key, nullptr)), cert(std::exchange(other.cert, nullptr)) {}
  // A copy would hold the same pointers and free them a second time.
  Issued(const Issued&) = delete;
  Issued& operator=(const Issued&) = delete;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key;
  X509* cert;
};

// A certificate for `cn` valid from `from` to `to` seconds around now,
// signed by `ca` (or by itself when there is none).
Issued Issue(const std::string& cn, const Issued* ca, long from, long to) {
  Issued out{EVP_RSA_gen(2048), X509_new()};
  // Numbers the certificates across calls, so no two from the same issuer share a serial.
  static long serial = 1;
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Offsets in seconds from now: -3600 is an hour ago, 86400 a day ahead. Starting in the past
  // keeps a certificate valid from the moment it is made.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), to);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Has to equal the CA's subject exactly, as verification finds the issuer by this name. Without
  // a CA the certificate names itself, which makes it a root.
  X509_set_issuer_name(out.cert, ca ? X509_get_subject_name(ca->cert) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Gives the extension code the issuer and the subject certificate; for a root both are the same.
  X509V3_set_ctx(&v3, ca ? ca->cert : out.cert, out.cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, ca ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {NID_subject_alt_name, ca ? "IP:127.0.0.1" : "DNS:probectl-test-ca"},
  };
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Adds a copy, so the extension made here still has to be freed.
    X509_add_ext(out.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Has to come last: the signature covers every field set above, and a later change would make it
  // invalid.
  X509_sign(out.cert, ca ? ca->key : out.key, EVP_sha256());
  return out;
}

// An empty `key` path writes the certificate alone, as for the two authorities, whose keys are
// needed only while issuing. The private key is written without a passphrase, so the server can
// load it unattended.
void WritePem(const Issued& i, const std::string& cert, const std::string& key) {
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, i.cert);
  std::fclose(f);
  if (key.empty()) return;
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, i.key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

class DialTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share the key pairs instead of generating them again.
  // `other` signs nothing; it is there to be trusted in place of the real issuer.
  static void SetUpTestSuite() {
    pki_ = new testsupport::TempDir;
    const Issued ca = Issue("Probectl Test CA", nullptr, -3600, 86400);
    const Issued other = Issue("Another CA", nullptr, -3600, 86400);
    WritePem(ca, *pki_ / "ca.pem", "");
    WritePem(other, *pki_ / "other-ca.pem", "");
    WritePem(Issue("127.0.0.1", &ca, -3600, 86400), *pki_ / "server.pem", *pki_ / "server.key");
    // Valid from three days ago until one day ago, and signed by the good authority, so expiry is
    // the only reason to refuse it.
    WritePem(Issue("127.0.0.1", &ca, -3 * 86400, -86400), *pki_ / "expired.pem",
             *pki_ / "expired.key");
  }
  static void TearDownTestSuite() { delete pki_; }

  // Starts the substitute server (wss with `cert`) and writes a configuration
  // directory that names it.
  void Serve(const std::string& cert = "") {
    // Port 0 lets the system choose a free port, which is then read from the server's first line
    // of output.
    std::vector<std::string> argv = {CENTRAL_SIM, "--listen", "127.0.0.1:0"};
    if (!cert.empty()) {
      argv.insert(argv.end(),
                  {"--cert", *pki_ / (cert + ".pem"), "--key", *pki_ / (cert + ".key")});
    }
    sim_ = std::make_unique<testsupport::Child>(argv);
    // Waiting for the newline ensures that the address has been printed in full before it is
    // parsed. A failed ASSERT leaves only Serve(), not the test that called it.
    ASSERT_TRUE(sim_->WaitForOutput("\n", std::chrono::seconds(10))) << sim_->Error();
    std::smatch m;
    // Kept in a variable because the match results point into this string.
    const std::string first = sim_->Output();
    ASSERT_TRUE(
        std::regex_search(first, m, std::regex("listening (wss?://127\\.0\\.0\\.1:[0-9]+)")))
        << first;
    // Scheme, host and port without a path; the tests add /api/auth themselves.
    url_ = m[1];
    Configure(url_ + "/api");
  }

  // Overwrites both documents, so a test may call it, or Serve(), again for each of its cases.
  void Configure(const std::string& url) {
    dir_.Write("config.json",
               "{\"domain\": {\"apiKey\": \"k\"}, \"central\": {\"url\": \"" + url + "\"}}", 0600);
    dir_.Write("logging.json", "{\"encoding\": \"json\"}", 0600);
  }

  // `trust` names a file in the shared directory. SSL_CERT_FILE is the variable from which OpenSSL
  // takes its default authorities, so the test authority is trusted for this run only, without
  // touching the host's store.
  Ran Dial(const std::string& trust = "") {
    std::map<std::string, std::string> env;
    if (!trust.empty()) env["SSL_CERT_FILE"] = *pki_ / trust;
    return RunProbectl({"check", "--dial"}, dir_.path(), env);
  }

  // The first line of every check here.
  std::string UserLine() const {
    return Fill("user: checking as {me}, the owner of {dir}\n", dir_.path());
  }

  static testsupport::TempDir* pki_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Child> sim_;
  std::string url_;
};
testsupport::TempDir* DialTest::pki_ = nullptr;

TEST_F(DialTest, PlainWebSocketServer) {
  Serve();
  const Ran ran = Dial();
  const std::string port = url_.substr(url_.rfind(':') + 1);
  // A 400 is no error here: the server was reached and answered, and the check sends no
  // credentials by design. So the counts stay at zero.
  EXPECT_EQ(ran.out, UserLine() + "dial: TCP connected to 127.0.0.1:" + port + "\ndial: " + url_ +
                         "/api/auth answered the WebSocket handshake with \"400 Bad Request\", as "
                         "it may without the agent's key or registration, which check does not "
                         "send\n0 errors, 0 warnings\n");
  EXPECT_EQ(ran.status, 0);
  // The handshake came without the admission headers: nothing registered.
  ASSERT_TRUE(sim_->WaitForOutput("refused /api/auth 400", std::chrono::seconds(5)))
      << sim_->Output();
  EXPECT_NE(sim_->Output().find("neither Nimbrel-NoAuth-Regist nor Nimbrel-NoAuth-ID"),
            std::string::npos);
  EXPECT_EQ(sim_->Output().find("registered"), std::string::npos) << sim_->Output();
}

TEST_F(DialTest, TrustedCertificate) {
  Serve("server");
  const Ran ran = Dial("ca.pem");
  // rfind with position 0 tests for a prefix. The user line is compared as plain text, since its
  // path could contain characters special to a regex; only the rest, with its port and expiry
  // date, is matched by pattern.
  ASSERT_EQ(ran.out.rfind(UserLine(), 0), 0u) << ran.out;
  EXPECT_TRUE(std::regex_match(
      ran.out.substr(UserLine().size()),
      std::regex("dial: TCP connected to 127\\.0\\.0\\.1:[0-9]+\n"
                 "dial: TLS verified for 127\\.0\\.0\\.1: subject \"CN=127\\.0\\.0\\.1\", "
                 "issuer \"CN=Probectl Test CA\", expires "
                 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
                 "dial: wss://127\\.0\\.0\\.1:[0-9]+/api/auth answered the WebSocket handshake "
                 "with \"400 Bad Request\", as it may without the agent's key or registration, "
                 "which check does not send\n"
                 "0 errors, 0 warnings\n")))
      << ran.out;
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(sim_->Output().find("registered"), std::string::npos) << sim_->Output();
}

TEST_F(DialTest, UntrustedAndExpiredCertificates) {
  struct Case {
    std::string cert, trust, error;
  };
  // The first pair is a valid certificate under the wrong authority, the second an expired one
  // under the right authority, so each has a single reason to fail.
  const Case cases[] = {
      {"server", "other-ca.pem",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"expired", "ca.pem", "tls: failed to verify certificate: certificate has expired"},
  };
  for (const Case& c : cases) {
    Serve(c.cert);
    const Ran ran = Dial(c.trust);
    // The expected output has no "TCP connected" line: when TLS fails, the error is the only dial
    // line.
    EXPECT_EQ(ran.out, UserLine() + "dial: error: " + c.error + "\n1 error, 0 warnings\n")
        << c.cert;
    EXPECT_EQ(ran.status, 1);
  }
}

TEST_F(DialTest, NobodyListening) {
  // A port number that was free a moment ago, so the connection is refused at once and no time
  // limit comes into play.
  const std::string port = std::to_string(testsupport::FreePort());
  Configure("ws://127.0.0.1:" + port);
  const Ran ran = Dial();
  EXPECT_EQ(ran.out, UserLine() + "dial: error: dial tcp 127.0.0.1:" + port +
                         ": Connection refused\n1 error, 0 warnings\n");
  EXPECT_EQ(ran.status, 1);
}

// What the server answers the handshake decides: an upgrade and a refusal
// for want of credentials are the server doing its part; any other refusal
// (with its Retry-After), and an upgrade that does not hold, fail the
// agent's dial as well.
TEST_F(DialTest, TheServersAnswerToTheHandshake) {
  struct Case {
    std::string name;
    // The default reply is a correct upgrade; each row changes one part of it, or gives the raw
    // response to include a Retry-After header.
    testsupport::HandshakeReply reply;
    std::string line;  // "{url}" is the admission endpoint
    int status;
  };
  const Case cases[] = {
      {"upgraded",
       {},
       "dial: {url} answered the WebSocket handshake with \"101 Switching Protocols\"",
       0},
      {"no credentials",
       {.status = 401},
       "dial: {url} answered the WebSocket handshake with \"401 Unauthorized\", as it may without "
       "the agent's key or registration, which check does not send",
       0},
      {"busy, come back later",
       {.raw = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n"},
       "dial: error: {url} refused the WebSocket handshake with \"503 Service Unavailable\" "
       "(status 503, Retry-After: 120); the agent's dial fails the same way",
       1},
      {"no such endpoint",
       {.status = 404},
       "dial: error: {url} refused the WebSocket handshake with \"404 Not Found\" (status 404); "
       "the "
       "agent's dial fails the same way",
       1},
      {"an upgrade that does not hold",
       {.correct_accept = false},
       "dial: error: {url} answered \"101 Switching Protocols\" with a handshake that does not "
       "hold: websocket: bad handshake",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply refers to the row by reference, which holds because the server is gone before the
    // loop moves on.
    testsupport::WsTestServer server(
        {.reply = [&c](const testsupport::HandshakeRequest&) { return c.reply; }});
    Configure(server.Url("/api"));
    const Ran ran = Dial();
    const std::string url = server.Url("/api/auth");
    // The port differs for each server, so {url} is filled in here. The count line follows from
    // the status: 1 gives "1 error", 0 gives "0 errors".
    EXPECT_EQ(ran.out, UserLine() + "dial: TCP connected to 127.0.0.1:" +
                           std::to_string(server.port()) + "\n" + ReplaceAll(c.line, "{url}", url) +
                           "\n" + (c.status ? "1 error" : "0 errors") + ", 0 warnings\n");
    EXPECT_EQ(ran.status, c.status);
    // The handshake itself: the admission endpoint, and neither a
    // registration nor a key.
    auto conn = server.Accept();
    // Stops the test here if no connection arrived, as the lines below dereference it.
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request().target, "/api/auth");
    EXPECT_TRUE(conn->request().Values("Nimbrel-NoAuth-Regist").empty());
    EXPECT_TRUE(conn->request().Values("Nimbrel-NoAuth-ID").empty());
  }
}

}  // namespace
}  // namespace probectl_test
