/*
 * Drives the openssl command line to make keys and certificates in a directory the caller
 * provides. Each step is a separate run whose exit status of 0 counts as success, and later steps
 * read the files earlier ones wrote. The paths in the result structs are filled in before openssl
 * runs, so they are set even when a function returns false.
 */
#include "tests/service/servers/test_certificates.h"

#include <fstream>
#include <vector>

#include "tests/service/servers/child_process.h"

namespace {

// Shared by every certificate made here: a fresh P-256 key, with -nodes leaving it unencrypted so
// that openssl asks for no passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

bool Openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  return RunProgram(arguments) == 0;
}

// Takes head by value and extends that copy, so kNewKey and other lists passed in stay unchanged.
std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

bool MakeSelfSignedCertificate(const std::string& directory, CertificateFiles* files) {
  files->certificate = directory + "/self_signed.pem";
  files->key = directory + "/self_signed.key";
  return Openssl(Join(
      {"req", "-x509"},
      Join(kNewKey, {"-keyout", files->key, "-out", files->certificate, "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"})));
}

bool MakeTestAuthority(const std::string& directory, TestAuthority* authority) {
  authority->authority_certificate = directory + "/authority.pem";
  const std::string authority_key = directory + "/authority.key";
  authority->server.certificate = directory + "/server.pem";
  authority->server.key = directory + "/server.key";
  const std::string request = directory + "/server.csr";
  const std::string extensions = directory + "/server.ext";
  {
    // The block ends the stream's life, which flushes and closes the file before openssl reads it.
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    if (!out) return false;
  }
  // Three steps in an order that && keeps: the authority signs itself, the server's key and
  // request are made, then the authority's key signs the request. The address the client checks
  // comes from the extensions file of the last step.
  return Openssl(
             Join({"req", "-x509"},
                  Join(kNewKey, {"-keyout", authority_key, "-out", authority->authority_certificate,
                                 "-days", "2", "-subj", "/CN=Quillory Test Authority", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"}))) &&
         Openssl(Join({"req"}, Join(kNewKey, {"-keyout", authority->server.key, "-out", request,
                                              "-subj", "/CN=127.0.0.1"}))) &&
         Openssl({"x509", "-req", "-in", request, "-CA", authority->authority_certificate, "-CAkey",
                  authority_key, "-CAcreateserial", "-out", authority->server.certificate, "-days",
                  "2", "-extfile", extensions});
}

// The copy comes first because rehash makes hash-named links to the certificates it finds in the
// directory.
bool MakeCertificateFolder(const std::string& certificate, const std::string& directory) {
  return RunProgram({"cp", certificate, directory + "/authority.pem"}) == 0 &&
         Openssl({"rehash", directory});
}
