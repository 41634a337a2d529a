// A throw-away CA and a certificate for "localhost" it signed, made by openssl at run time.
#pragma once

#include <string>

#include "support/programs.hpp"

namespace tarnvale::test {

// Files in a temp dir: ca.pem, server.pem and server.key (the pair a server serves),
// other.key (a key of no certificate) and encrypted.key (server.key under a passphrase).
class Certificates {
public:
    // Throws when openssl fails.
    Certificates();
    std::string path(const char* name) const { return (dir_.path() / name).string(); }

private:
    TempDir dir_;
};

}  // namespace tarnvale::test
