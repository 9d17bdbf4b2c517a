/*
 * Builds a throw-away certificate authority in memory for tests. It makes a self-signed CA
 * certificate and a server certificate for localhost signed by that CA, each with its own fresh
 * P-256 key. Both certificates and the server key are kept as PEM text, and the CA certificate is
 * also written to test-ca.pem in folder_. Every OpenSSL failure goes through fail, which throws a
 * runtime_error carrying the oldest queued OpenSSL error. Keys, certificates, extensions and BIOs
 * are held in unique_ptrs that call the matching OpenSSL free function, so an early throw releases
 * them.
 */
#include "testsupport/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// The free function is a template parameter, so each handle type names its own release call
// without storing a function pointer.
template <auto Free> struct Deleter {
    template <class T> void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

[[noreturn]] void fail(const char* what) {
    // ERR_get_error removes the oldest error from this thread's queue. When the queue is empty,
    // the reason stays at its default text.
    unsigned long code = ERR_get_error();
    char reason[256] = "no OpenSSL error";
    if (code)
        ERR_error_string_n(code, reason, sizeof reason);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + reason);
}

// The OpenSSL calls checked here return 1 on success and 0 or a negative value on failure. Calls
// that return pointers are mapped to 1 or 0 before they reach this check.
void check(int status, const char* what) {
    if (status <= 0)
        fail(what);
}

Key newKey() {
    // P-256 rather than RSA: a fresh key per fixture costs microseconds instead of tens of milliseconds.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer certificate is what the authority key identifier is read from. For the CA itself,
    // issuer and subject are the same certificate.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension)
        fail(value);
    check(X509_add_ext(certificate, extension.get(), -1), "add extension");
}

Certificate newCertificate(const char* commonName, EVP_PKEY* key) {
    Certificate certificate(X509_new());
    if (!certificate)
        fail("X509_new");
    check(X509_set_version(certificate.get(), X509_VERSION_3), "version");
    // Random serials: a client that remembers an issuer and serial from an earlier run must not be confused.
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(BN_new());
    // With 63 random bits, the serial is a non-negative value below 2^63.
    check(serial ? BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) : 0, "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) ? 1 : 0, "serial");
    // An hour back for clocks that disagree a little; a day ahead is longer than any test run.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ? 1 : 0, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) ? 1 : 0, "not after");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Murmelo tests"),
                                     -1, -1, 0),
          "organisation");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                     -1, 0),
          "common name");
    check(X509_set_pubkey(certificate.get(), key), "public key");
    return certificate;
}

std::string toPEM(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio ? PEM_write_bio_X509(bio.get(), certificate) : 0, "write certificate");
    char* data = nullptr;
    // The data pointer points into the BIO's own buffer, so the bytes are copied into the string
    // before the BIO is freed on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string toPEM(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) : 0, "write key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

TestCA::TestCA() {
    Key caKey = newKey();
    Certificate ca = newCertificate("Murmelo throw-away test CA", caKey.get());
    // Setting the issuer equal to the subject, together with signing under its own key below,
    // makes the CA self-signed.
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "CA issuer");
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // This subject key identifier is what the server certificate's "keyid:always" authority key
    // identifier is taken from, so it has to be added before that.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()), "sign CA");

    Key serverKey = newKey();
    Certificate server = newCertificate("localhost", serverKey.get());
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "server issuer");
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()), "sign server");

    caPEM_ = toPEM(ca.get());
    serverCertificatePEM_ = toPEM(server.get());
    serverKeyPEM_ = toPEM(serverKey.get());

    caFile_ = folder_ / "test-ca.pem";
    std::ofstream out(caFile_, std::ios::binary);
    out << caPEM_;
    // flush returns the stream, whose failed state also reflects a file that could not be opened
    // or an earlier write that failed.
    if (!out.flush())
        throw std::runtime_error("test CA: cannot write " + caFile_.string());
}

} // namespace testsupport
