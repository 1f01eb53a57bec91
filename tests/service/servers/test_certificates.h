// TLS certificates made at test time with the openssl tool, valid for two days.
#pragma once

#include <string>

struct CertificateFiles {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted
};

// A certificate for 127.0.0.1 and localhost that signs itself, as a server nobody vouches
// for would present. False when openssl fails.
bool MakeSelfSignedCertificate(const std::string& directory, CertificateFiles* files);

// A certificate authority of the test and a server certificate it issued for the address
// 127.0.0.1 only (so that "localhost" does not match it).
struct TestAuthority {
  std::string authority_certificate;  // PEM, to be trusted by the client
  CertificateFiles server;
};
bool MakeTestAuthority(const std::string& directory, TestAuthority* authority);

// Makes `directory` a folder of trusted certificates as OpenSSL reads one: `certificate` in
// it, under the name its subject's hash gives. False when openssl fails.
bool MakeCertificateFolder(const std::string& certificate, const std::string& directory);
