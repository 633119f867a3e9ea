/*
 * Makes a certificate authority and a server certificate signed by it, using OpenSSL. The
 * constructor creates both keys, builds the self-signed authority certificate first and uses it to
 * issue the server's. The server's certificate and key stay in memory as PEM, and the authority's
 * certificate goes to a file for clients. A failed check throws, so a half-made authority is not
 * handed to a test.
 */
#include "support/TestAuthority.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace Tarnfetch::Testing {
namespace {

// Lets unique_ptr free OpenSSL objects, also when Require throws halfway.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Require(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies what the value text refers to: "hash" uses the subject's key and
    // "keyid" the issuer's key identifier. For a self-signed certificate both are the same object.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Require(ext && X509_add_ext(cert, ext, -1) == 1, "extension");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself with key, and issuerKey is not used.
Cert MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    Cert cert(X509_new());
    Require(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour ago until 7 * 24 * 3600 = 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // Must follow the subject name, because a self-signed certificate copies its own.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Needs the public key set above. The server certificate's authority key identifier is later
    // taken from this extension in the authority.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients that verify the host match it against this list, so a server on another address
        // would need an entry here.
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
    }
    // Comes last because the signature covers everything set above. The result is the signature's
    // length, or 0 on failure.
    Require(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

QByteArray Pem(const std::function<int(BIO*)>& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    Require(bio && write(bio) == 1, "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the bytes are copied before it is freed.
    QByteArray out(data, n);
    BIO_free(bio);
    return out;
}

} // namespace

TestAuthority::TestAuthority()
{
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Require(caKey && serverKey, "EVP_EC_gen");
    const Cert ca = MakeCertificate(caKey.get(), "Tarnfetch Test Authority", nullptr, nullptr, 1);
    const Cert server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2);
    m_cert = Pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    // No cipher is given, so the key is written unencrypted and the server can load it without a
    // password.
    m_key = Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    QFile file(CaFile());
    Require(file.open(QIODevice::WriteOnly), "ca.pem");
    // The authority's key is not kept: it is freed when the constructor ends, and no further
    // certificate can be signed with it.
    file.write(Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }));
}

} // namespace Tarnfetch::Testing
