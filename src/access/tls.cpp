#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "access/access.hpp"

namespace tarnvale::access {

namespace {

// A PEM file holds a chain of a few certificates; more is not one.
constexpr std::size_t max_pem = 1024 * 1024;

// The file's text; `what` names it in errors.
std::string read_pem(const std::filesystem::path& file, std::string_view what) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TlsError(fmt::format("the TLS {} cannot be read: {}", what, std::strerror(errno)));
    std::string text(max_pem + 1, '\0');  // never reallocated, so the one buffer to wipe holds a key
    std::size_t size = 0;
    int error = 0;
    while (size < text.size()) {
        const auto n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error != 0) throw TlsError(fmt::format("the TLS {} cannot be read: {}", what, std::strerror(error)));
    if (size > max_pem) throw TlsError(fmt::format("the TLS {} is longer than {} bytes", what, max_pem));
    text.resize(size);
    return text;
}

}  // namespace

std::shared_ptr<net::ssl::context> load_tls_context(const std::filesystem::path& certificate_chain,
                                                    const std::filesystem::path& private_key) {
    using net::ssl::context;
    const auto chain = read_pem(certificate_chain, "certificate");
    auto key = read_pem(private_key, "key");

    auto tls = std::make_shared<context>(context::tls_server);
    tls->set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 | context::no_tlsv1 |
                     context::no_tlsv1_1 | context::no_compression | context::single_dh_use);
    SSL_CTX* native = tls->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // A client asking to renegotiate a TLS 1.2 session could make the server redo a handshake at will.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // OpenSSL would otherwise ask the terminal for the passphrase of an encrypted key.
    tls->set_password_callback([](std::size_t, context::password_purpose) { return std::string(); });

    // The key first: a certificate that does not match it then shows in the check below, where
    // the other order would call it a bad key.
    boost::system::error_code ec;
    tls->use_private_key(net::buffer(key), context::pem, ec);
    explicit_bzero(key.data(), key.size());
    if (ec)
        throw TlsError(fmt::format("the TLS key is not an unencrypted PEM private key ({})", ec.message()));
    tls->use_certificate_chain(net::buffer(chain), ec);
    if (ec) throw TlsError(fmt::format("the TLS certificate is not a PEM certificate chain ({})", ec.message()));
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        throw TlsError("the TLS key does not match the certificate");
    }
    return tls;
}

}  // namespace tarnvale::access
