// Test helper: certificates made at test time with the openssl command in
// a directory the caller owns: a CA, server certificates it signed (for
// 127.0.0.1, already expired, for another host, for "localhost", and one
// naming 127.0.0.1 as a DNS name only), self-signed ones for 127.0.0.1
// (an EC key and, "rsa", an RSA key), and the SHA-256 pin of a certificate. Keys are mode 0600.
//
// A certificate "for 127.0.0.1" holds it as its only subjectAltName, an IP
// entry, and a common name that is no address: the client must match the
// address against the IP entry.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/temp_dir.h"
#include "common/test_io.h"

class tls_certs {
 public:
  explicit tls_certs(const std::string& dir) : dir_(dir) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key("ca") +
        " -out " + crt("ca") + " -days 2 -subj '/CN=zidi test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    signed_by_ca("good", "zidi test server", "IP:127.0.0.1", "-days 2");
    signed_by_ca("expired", "zidi test server", "IP:127.0.0.1", "-days -1");
    signed_by_ca("wronghost", "other.example", "DNS:other.example", "-days 2");
    signed_by_ca("localhost", "localhost", "DNS:localhost", "-days 2");
    signed_by_ca("dnsip", "zidi test server", "DNS:127.0.0.1", "-days 2");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key("self") +
        " -out " + crt("self") + " -days 2 -subj '/CN=zidi self-signed'" + " -addext subjectAltName=IP:127.0.0.1");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key("rsa") + " -out " + crt("rsa") +
        " -days 2 -subj '/CN=zidi rsa' -addext subjectAltName=IP:127.0.0.1");
    for (const char* n : {"ca", "good", "expired", "wronghost", "localhost", "dnsip", "self", "rsa"}) {
      chmod(key(n).c_str(), 0600);
    }
  }

  std::string crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // The hex SHA-256 of the certificate's DER bytes, as `tls_pin` takes it.
  std::string pin(const std::string& name) const {
    auto [out, status] = test_io::run_command("openssl x509 -in " + crt(name) + " -outform DER | sha256sum");
    if (status != 0) throw std::runtime_error("cannot compute the pin of " + crt(name));
    return out.substr(0, 64);
  }

 private:
  void signed_by_ca(const std::string& name, const std::string& cn, const std::string& san,
                    const std::string& validity) {
    const std::string ext = dir_ + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key(name) + " -out " +
        dir_ + "/" + name + ".csr -subj '/CN=" + cn + "'");
    run("openssl x509 -req -in " + dir_ + "/" + name + ".csr -CA " + crt("ca") + " -CAkey " + key("ca") +
        " -CAcreateserial -out " + crt(name) + " " + validity + " -extfile " + ext);
  }
  static void run(const std::string& cmd) {
    if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::string dir_;
};

// The certificates of a test program, made on first use in a directory
// removed at exit (making them takes the openssl command a second or two).
inline const tls_certs& test_certs() {
  static temp_dir dir;
  static tls_certs certs(dir.path());
  return certs;
}
