// The HTTP engine over TLS, and against a resolver that knows no names. The tests that need
// a certificate authority the system trusts (or a resolver of their own) run their client in
// a private mount namespace, where the test's files hide the system's; they skip where the
// system does not allow that.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "service/transfer/http/curl_transfer_engine.h"
#include "tests/service/servers/private_mounts.h"
#include "tests/service/servers/test_certificates.h"
#include "tests/service/transfer/http/curl_engine_test_support.h"

namespace {

// Mount target for the test authority's certificate. Inside the private namespace a client that
// reads this bundle sees that authority and none of the system's own.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kResolverConfiguration[] = "/etc/resolv.conf";

// Downloads with an engine of its own (the child's) and sums the result up in one line:
// "code=0x... transient=N context=N same=N" (same: the file equals `expected`).
std::string DownloadInChild(const TransferRequest& request, const std::string& target_path,
                            const std::string& expected) {
  // Made inside the child, so that whatever the engine reads, at its creation or later, it reads
  // with the test's files mounted.
  std::unique_ptr<TransferEngine> engine = MakeCurlTransferEngine();
  RecordingObserver observer;
  engine->Start(request, &observer);
  // Without an outcome there is nothing to dereference below; the bare word differs from every
  // Summary(), so the comparison in the test fails and shows why.
  if (!RunEngineUntil(*engine, [&] { return observer.outcome.has_value(); })) return "timeout";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(observer.outcome->code));
  // The booleans go through std::to_string as 0 or 1. A clean download gives "code=0x00000000
  // transient=0 context=0 same=1".
  return std::string("code=") + code + " transient=" + std::to_string(observer.outcome->transient) +
         " context=" + std::to_string(observer.outcome->context) +
         " same=" + std::to_string(ReadFile(target_path) == expected);
}

// The expected counterpart of DownloadInChild's line. The tests compare the two as whole strings,
// so the field order, the spacing and the eight-digit hexadecimal code must stay the same in both.
std::string Summary(HRESULT code, bool transient, BG_ERROR_CONTEXT context, bool same) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return std::string("code=") + text + " transient=" + std::to_string(transient) +
         " context=" + std::to_string(context) + " same=" + std::to_string(same);
}

class CurlTransferEngineTlsTest : public CurlEngineTest {
 protected:
  // A second fault server that speaks https with `certificate`; its http port serves too.
  void StartTlsServer(const CertificateFiles& certificate) {
    // Serves the same root folder as the fixture's first server, so a file from Publish is found
    // here whether it was published before or after this call.
    tls_server_ = FaultServer::Start(root_.path(), certificate.certificate, certificate.key);
    ASSERT_NE(tls_server_, nullptr);
  }

  // Holds the certificate and key files whose paths the server was given. Declared before
  // tls_server_, so it is destroyed after it and the files outlast the server.
  TemporaryDirectory certificates_;
  std::unique_ptr<FaultServer> tls_server_;
};

// Needs no private mounts: no authority signed this certificate, so the system's own store does
// not vouch for it. The same certificate would come back on a retry, hence a fatal outcome and not
// a transient one.
TEST_F(CurlTransferEngineTlsTest, SelfSignedServerIsRefused) {
  Publish("a.bin", 100000, 60);
  CertificateFiles self_signed;
  ASSERT_TRUE(MakeSelfSignedCertificate(certificates_.path(), &self_signed));
  StartTlsServer(self_signed);

  const RecordingObserver result = Download(Request(tls_server_->HttpsUrl("/files/a.bin")));

  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_INVALID_CA))
      << Describe(*result.outcome);
  EXPECT_FALSE(result.outcome->transient);
  EXPECT_EQ(result.outcome->context, BG_ERROR_CONTEXT_GENERAL_TRANSPORT);
  // The protocol name stays "http" for an https URL too.
  EXPECT_EQ(result.outcome->protocol, "http");
  // The refusal comes during the handshake, before a request is sent: the observer hears of no
  // start, the target reads as empty and the server has counted no request.
  EXPECT_TRUE(result.started.empty());
  EXPECT_EQ(TargetContent(), "");
  EXPECT_EQ(tls_server_->Record("/files/a.bin").requests, 0);
}

class TrustedAuthorityTest : public CurlTransferEngineTlsTest {
 protected:
  void SetUp() override {
    CurlTransferEngineTlsTest::SetUp();
    ASSERT_TRUE(MakeTestAuthority(certificates_.path(), &authority_));
    StartTlsServer(authority_.server);
  }

  // Runs a download in a namespace where the test's authority is the only trusted one.
  std::string DownloadTrusting(const TransferRequest& request, const std::string& expected) {
    // Each pair names the file to show and the path it hides. Only the text of the summary comes
    // back from the child; its engine and observer stay there.
    std::optional<std::string> summary =
        RunWithPrivateMounts({{authority_.authority_certificate, kSystemBundle}},
                             [&] { return DownloadInChild(request, target_path_, expected); });
    // Stands for the empty optional and cannot be taken for a result, which begins with "code=" or
    // is "timeout". The skip is left to the test body because GTEST_SKIP returns from the function
    // it is written in, and that must return void.
    if (!summary) return "unsupported";
    return *summary;
  }

  TestAuthority authority_;
};

TEST_F(TrustedAuthorityTest, VerifiedServerDeliversTheFile) {
  const std::string content = Publish("a.bin", 3 * kMebibyte, 61);
  const std::string summary =
      DownloadTrusting(Request(tls_server_->HttpsUrl("/files/a.bin")), content);
  if (summary == "unsupported") GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(summary, Summary(S_OK, false, BG_ERROR_CONTEXT_NONE, true));
}

// The same server and port as HttpsUrl gives, but under the name localhost, which the certificate
// does not carry. The authority is trusted here, so the name alone causes the refusal. With "" as
// the expected content, same=1 means that nothing was written.
TEST_F(TrustedAuthorityTest, CertificateForAnotherNameIsFatal) {
  Publish("a.bin", 1000, 62);
  const std::string summary = DownloadTrusting(
      Request("https://localhost:" + std::to_string(tls_server_->https_port()) + "/files/a.bin"),
      "");
  if (summary == "unsupported") GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(summary, Summary(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CERT_CN_INVALID), false,
                             BG_ERROR_CONTEXT_GENERAL_TRANSPORT, true));
}

// The first hop is verified TLS and succeeds; its redirect leads to the plain port of the same
// server, which could deliver the file. The context is therefore the remote file, not the
// transport as in the certificate failures.
TEST_F(TrustedAuthorityTest, RedirectFromHttpsToHttpIsRefused) {
  Publish("a.bin", 1000, 63);
  const std::string summary = DownloadTrusting(
      Request(tls_server_->HttpsUrl("/redirect?to=" + tls_server_->HttpUrl("/files/a.bin"))), "");
  if (summary == "unsupported") GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(summary, Summary(HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), false,
                             BG_ERROR_CONTEXT_REMOTE_FILE, true));
  // Shows that the redirect was refused before the insecure request went out, not after its answer
  // came.
  EXPECT_EQ(tls_server_->Record("/files/a.bin").requests, 0);
}

// The opposite direction is allowed, and the second hop is still verified: it succeeds because the
// mounted authority signed the server's certificate.
TEST_F(TrustedAuthorityTest, RedirectFromHttpToHttpsIsFollowed) {
  const std::string content = Publish("a.bin", kMebibyte, 64);
  const std::string summary = DownloadTrusting(
      Request(tls_server_->HttpUrl("/redirect?to=" + tls_server_->HttpsUrl("/files/a.bin"))),
      content);
  if (summary == "unsupported") GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(summary, Summary(S_OK, false, BG_ERROR_CONTEXT_NONE, true));
}

TEST_F(CurlTransferEngineTlsTest, ClientsCertificateVariablesAreHonouredAsCurlHonoursThem) {
  const std::string content = Publish("a.bin", 100000, 65);
  TestAuthority authority;
  ASSERT_TRUE(MakeTestAuthority(certificates_.path(), &authority));
  StartTlsServer(authority.server);
  // A well-formed certificate that did not sign the server's, so trusting it alone must not be
  // enough.
  CertificateFiles other;
  ASSERT_TRUE(MakeSelfSignedCertificate(certificates_.path(), &other));
  const std::string folder = work_.Join("trusted");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(MakeCertificateFolder(authority.authority_certificate, folder));

  struct Case {
    std::string curl_ca_bundle, ssl_cert_dir, ssl_cert_file;  // empty: unset
    bool trusted;
  };
  const std::string& ours = authority.authority_certificate;
  for (const Case& test : {
           // With nothing set, the system's store decides, and it does not know the test's
           // authority. Each variable alone can supply the trust. The last case shows that
           // SSL_CERT_DIR and SSL_CERT_FILE add up: the file does not vouch for the server, but
           // the folder does.
           Case{"", "", "", false},
           Case{ours, "", "", true},
           Case{"", folder, "", true},
           Case{"", "", ours, true},
           // CURL_CA_BUNDLE wins over the other two, as in the curl tool.
           Case{other.certificate, folder, ours, false},
           Case{"", folder, other.certificate, true},
       }) {
    SCOPED_TRACE("CURL_CA_BUNDLE=" + test.curl_ca_bundle + " SSL_CERT_DIR=" + test.ssl_cert_dir +
                 " SSL_CERT_FILE=" + test.ssl_cert_file);
    TransferRequest request = Request(tls_server_->HttpsUrl("/files/a.bin"));
    const auto put = [&request](const char* name, const std::string& value) {
      // An empty value is left out of the request's environment altogether, so the case tests an
      // unset variable and not one set to "".
      if (!value.empty()) request.environment.variables.emplace(name, value);
    };
    put("CURL_CA_BUNDLE", test.curl_ca_bundle);
    put("SSL_CERT_DIR", test.ssl_cert_dir);
    put("SSL_CERT_FILE", test.ssl_cert_file);
    // Those of the process that transfers count for nothing: they would trust the server.
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) setenv(name, ours.c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
    const RecordingObserver result = Download(request);
    // Cleared before the first assertion: a failed ASSERT_TRUE leaves the test at once, and the
    // variables would stay set for later tests in this process.
    ClearCertificateEnvironment();

    ASSERT_TRUE(result.outcome);
    if (test.trusted) {
      EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
      // Compared inside EXPECT_TRUE, so that a mismatch does not print both contents.
      EXPECT_TRUE(TargetContent() == content);
    } else {
      EXPECT_EQ(result.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_INVALID_CA))
          << Describe(*result.outcome);
    }
  }
}

// A failed lookup may succeed later, so it is transient, unlike the certificate failures above.
TEST_F(CurlEngineTest, UnresolvableHostIsTransient) {
  // A resolver that asks a loopback port where nothing answers fails every lookup at once.
  const std::string resolver = work_.Join("resolv.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // mounted. The options limit a lookup to one attempt of one second, should the port stay silent
  // instead of refusing.
  std::ofstream(resolver) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  const std::optional<std::string> summary =
      RunWithPrivateMounts({{resolver, kResolverConfiguration}}, [&] {
        // The top-level name "invalid" is reserved and never resolves. Nothing can be downloaded,
        // so "" is expected and same=1 means an untouched target.
        return DownloadInChild(Request("http://no-such-host.invalid/a.bin"), target_path_, "");
      });
  if (!summary) GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(*summary, Summary(HRESULT_FROM_WIN32(ERROR_WINHTTP_NAME_NOT_RESOLVED), true,
                              BG_ERROR_CONTEXT_GENERAL_TRANSPORT, true));
}

}  // namespace
