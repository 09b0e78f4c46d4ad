/*
 * Builds one shell script that makes a self-signed CA, a server key and request, and a certificate
 * signed by that CA, then runs it in a new TempDir.
 */
#include "testing/test_ca.hpp"

#include <cstdlib>

namespace tellwyn::testing {

bool TestCA::Make() {
  // A second call replaces the former TempDir, which deletes the earlier certificates.
  tmp_ = std::make_unique<TempDir>();
  dir_ = tmp_->path();
  std::string script =
      "cd " + dir_ +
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
  // The steps are joined with &&, so status 0 means that each of them succeeded.
  return std::system(quiet.c_str()) == 0;
}

}  // namespace tellwyn::testing
