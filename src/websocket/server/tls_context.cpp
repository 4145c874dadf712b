/*
 * Builds the server's URL text and its TLS context. Files that cannot be loaded make the context
 * builder throw, so a server start fails before it listens.
 */
#include "websocket/server/serve.hpp"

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
    // Loaded after the certificate so that OpenSSL can compare the two: a key that does not match
    // throws here.
    tls->use_private_key_file(private_pem_file, ssl::context::pem);
    tls->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return tls;
}

}  // namespace corvane::detail
