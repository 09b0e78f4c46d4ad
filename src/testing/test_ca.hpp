// A throwaway certificate authority for tests: a CA and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command in a temporary directory. A MockBroker serves the
// server certificate; a client trusts CAFile through SSL_CERT_FILE.
#pragma once

#include <memory>
#include <string>

#include "testing/temp_dir.hpp"

namespace tellwyn::testing {

class TestCA {
 public:
  // Make writes ca.pem, server.pem and server.key under a new temporary directory; returns false
  // when openssl fails.
  bool Make();
  const std::string& Dir() const { return dir_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
};

}  // namespace tellwyn::testing
