#include "websocket/server/serve.hpp"

#include <stdexcept>

namespace corvane::detail {

std::string server_url(const std::string& scheme, const std::string& ip, int port) {
    return scheme + "://" + ip + ":" + std::to_string(port);
}

std::shared_ptr<boost::asio::ssl::context> tls_server_context(const std::string& private_pem_file,
                                                              const std::string& fullchain_pem_file) {
    namespace ssl = boost::asio::ssl;
    // tls_server negotiates the highest version both sides speak.
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(fullchain_pem_file);
    tls->use_private_key_file(private_pem_file, ssl::context::pem);
    tls->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // TLS 1.2 with forward secrecy and authenticated encryption only (ECDHE with AES-GCM or
    // ChaCha20-Poly1305), in the server's order; TLS 1.3 keeps OpenSSL's own suites, which all are.
    static constexpr const char* tls12_ciphers =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_cipher_list(tls->native_handle(), tls12_ciphers) != 1)
        throw std::runtime_error("the TLS 1.2 cipher list was refused");
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return tls;
}

}  // namespace corvane::detail
