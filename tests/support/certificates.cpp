/*
 * Runs openssl once per step to fill the temp directory with keys and certificates, stopping at
 * the first step that fails.
 */
#include "support/certificates.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace tarnvale::test {

Certificates::Certificates() {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(path("san.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The order matters: signing needs the CA pair and server.csr, and encrypted.key is made from
    // server.key.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "1", "-subj", "/CN=tarnvale test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("server.key"),
         "-out", path("server.csr"), "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "1", "-extfile", path("san.ext"), "-out", path("server.pem")},
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path("other.key")},
        {"pkey", "-in", path("server.key"), "-aes256", "-passout", "pass:passphrase", "-out", path("encrypted.key")},
    };
    for (auto args : steps) {
        args.insert(args.begin(), find_program("openssl"));
        // With the program inserted in front, args[1] is the openssl subcommand.
        if (run_program(args, path("openssl.log")) != 0)
            throw std::runtime_error("openssl " + args[1] + " failed; see its log in " + dir_.path().string());
    }
}

}  // namespace tarnvale::test
