#include "support/test_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/byte_relay.hpp"

namespace quellbox::testing {
namespace {

// Setup errors become exceptions, so a broken fixture stops the test with a reason instead of
// showing up later as a puzzling connection failure.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test TLS: ") + what); }

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The context carries issuer and subject because some values are computed from them: "hash"
// digests the subject's public key, and "keyid:always" copies the issuer's key identifier.
// X509_add_ext stores a copy, so the extension made here is still freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(cert, extension, -1) != 1) fail("extension");
    X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key`, named `common_name`, issued by `issuer` (itself when null).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
    Cert cert(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, so a small clock difference does not make the
    // certificate "not yet valid"; it ends 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The subject must be filled in first, because a self-issued certificate copies its own
    // subject as issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, which has no closing zero, so the text is
    // copied by size before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestCertificates TestCertificates::make(const std::string& server_names) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) fail("key generation");
    Cert ca = make_certificate(ca_key.get(), "Throwaway Test CA", nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this one, so the CA must
    // have it before the server's extensions are added.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing comes after the last of them. The CA signs
    // itself with its own key.
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the CA");

    Cert server = make_certificate(server_key.get(), "test server", ca.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, server_names.c_str());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");

    // The CA's private key is not returned and is freed here, so no further certificate can be
    // signed by this CA.
    return TestCertificates{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

struct TlsFront::Context {
    SSL_CTX* ssl = nullptr;
    // SSL_CTX_free accepts null, so a Context that never received its SSL_CTX can be destroyed
    // too.
    ~Context() { SSL_CTX_free(ssl); }
};

TlsFront::TlsFront(const TestCertificates& certificates, std::uint16_t backend_port)
    : context_(std::make_unique<Context>()), backend_port_(backend_port) {
    context_->ssl = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certificates.server_cert_pem.data(),
                                    static_cast<int>(certificates.server_cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certificates.server_key_pem.data(),
                                   static_cast<int>(certificates.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    bool ok = cert && key && SSL_CTX_use_certificate(context_->ssl, cert) == 1 &&
              SSL_CTX_use_PrivateKey(context_->ssl, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) fail("server context");
    listener_ = std::make_unique<ThreadedListener>([this](int fd, int stop_fd) { serve(fd, stop_fd); });
}

// The listener goes first, while the context and counter that serve uses still exist.
TlsFront::~TlsFront() { listener_.reset(); }

std::uint16_t TlsFront::port() const { return listener_->port(); }

std::string TlsFront::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

void TlsFront::serve(int fd, int stop_fd) {
    // A client that stops half-way through the handshake must not hold this thread for ever.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* tls = SSL_new(context_->ssl);
    SSL_set_fd(tls, fd);
    // A read that times out also ends here with a result other than 1, so a silent client counts
    // as a failed handshake.
    if (SSL_accept(tls) != 1) {
        failed_handshakes_ += 1;
    } else {
        // A zero timeout means no limit; without this, a relayed connection that stays quiet for
        // ten seconds would have its reads time out.
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        int backend = connect_to_loopback(backend_port_);
        if (backend >= 0) {
            relay(RelayEnd{fd, tls}, RelayEnd{backend}, stop_fd);
            ::close(backend);
        }
    }
    // SSL_set_fd leaves the descriptor owned by the caller, so SSL_free does not close it and the
    // close below is needed.
    SSL_free(tls);
    ::close(fd);
}

}  // namespace quellbox::testing
