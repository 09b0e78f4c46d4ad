// A throwaway certificate authority for tests: a CA and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command in a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testing/temp_dir.hpp"

namespace tellwyn::backend::testing {

class TestCA {
 public:
  // Make writes ca.pem, server.pem and server.key under a new temporary directory; returns false
  // when openssl fails.
  bool Make() {
    tmp_ = std::make_unique<::tellwyn::testing::TempDir>();
    dir_ = tmp_->path();
    const std::string& d = dir_;
    std::string script =
        "cd " + d +
        " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=tellwyn-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' "
        "> ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem";
    std::string quiet = "( " + script + " ) >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
  }
  std::string Dir() const { return dir_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

 private:
  std::unique_ptr<::tellwyn::testing::TempDir> tmp_;
  std::string dir_;
};

}  // namespace tellwyn::backend::testing
