// Test support for the ASN.1 tree and the certificate listing: keys,
// requests and certificates made with the openssl tool in a temporary
// directory.
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quillmora/kit/bytes.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers::x509test {

// Makes files with `openssl` in dir; every command must succeed (a failure
// is added otherwise).
class OpenSSLFiles {
 public:
  // Certificates are made under a configuration of no extensions of its
  // own: each has exactly the extensions its test adds.
  explicit OpenSSLFiles(std::string dir) : dir_(std::move(dir)) {
    std::ofstream(Path("req.cnf")) << "[req]\ndistinguished_name=dn\n[dn]\n";
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A private key of genpkey's algorithm ("EC -pkeyopt ec_paramgen_curve:P-256",
  // "ED25519", "RSA -pkeyopt rsa_keygen_bits:2048") in PEM (PKCS#8).
  std::string Key(const std::string& name, const std::string& alg) {
    Run("openssl genpkey -algorithm " + alg + " -out " + Path(name));
    return Path(name);
  }

  // A self-signed certificate (PEM) over key, with the extra req options
  // (-addext ..., -set_serial ..., -sigopt ...).
  std::string SelfSigned(const std::string& name, const std::string& key, const std::string& subject,
                         const std::string& extra = "") {
    Run("openssl req -x509 -new -config " + Path("req.cnf") + " -key " + key + " -subj '" + subject + "' -days 30 " +
        extra + " -out " + Path(name));
    return Path(name);
  }

  // A certificate request (PEM).
  std::string Request(const std::string& name, const std::string& key, const std::string& subject) {
    Run("openssl req -new -config " + Path("req.cnf") + " -key " + key + " -subj '" + subject + "' -out " + Path(name));
    return Path(name);
  }

  // The DER form of a PEM certificate.
  std::string CertDER(const std::string& name, const std::string& pem) {
    Run("openssl x509 -in " + pem + " -outform DER -out " + Path(name));
    return Path(name);
  }

  // Runs an openssl command line (or any shell line) for its effect.
  void Run(const std::string& cmd) { testkit::RunOk(cmd + " 2>&1"); }

 private:
  std::string dir_;
};

}  // namespace quillmora::parsers::x509test
