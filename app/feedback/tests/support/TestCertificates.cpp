#include "app/feedback/tests/support/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvel::feedback::testing {

namespace {

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "test certificates: %s failed\n", what);
        std::abort();
    }
}

Key newKey()
{
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    require(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

// The issuer is the certificate itself when `issuer` is null.
Certificate newCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                           EVP_PKEY* issuerKey)
{
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    X509* raw = certificate.get();
    require(X509_set_version(raw, 2) == 1, "X509_set_version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(raw), serial) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(raw), 24 * 3600) != nullptr, "notAfter");
    require(X509_set_pubkey(raw, key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(raw);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                       0) == 1,
            "subject");
    X509* signer = issuer ? issuer : raw;
    require(X509_set_issuer_name(raw, X509_get_subject_name(signer)) == 1, "issuer");
    addExtension(raw, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        addExtension(raw, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(raw, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(raw, signer, NID_ext_key_usage, "serverAuth");
        addExtension(raw, signer, NID_subject_alt_name, "IP:127.0.0.1");
    } else {
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    require(X509_sign(raw, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

template <typename Write> QByteArray pem(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    require(bio != nullptr, "BIO_new");
    require(write(bio) == 1, "PEM_write");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray text(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return text;
}

} // namespace

TestCertificates TestCertificates::make()
{
    const Key authorityKey = newKey();
    const Certificate authority =
        newCertificate(authorityKey.get(), "Quorvel test authority", 1, nullptr, nullptr);
    const Key leafKey = newKey();
    const Certificate leaf =
        newCertificate(leafKey.get(), "127.0.0.1", 2, authority.get(), authorityKey.get());

    TestCertificates made;
    made.authority = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
    made.leaf = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, leaf.get()); });
    made.leafKey = pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return made;
}

} // namespace quorvel::feedback::testing
