#include "identity.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/cert_digest.h"
#include "support/files.h"
#include "support/modes.h"
#include "support/temp_dir.h"

using qb::server::ensure_certificate;
using qb::server::short_id;
using qb::test::cert_digest;
using qb::test::slurp;

namespace {

namespace fs = std::filesystem;

using qb::test::mode_of;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Cert load_cert(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    EXPECT_TRUE(f);
    Cert c(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) std::fclose(f);
    return c;
}

Key load_key(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    EXPECT_TRUE(f);
    Key k(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) std::fclose(f);
    return k;
}

std::int64_t seconds_from_now(const ASN1_TIME* t) {
    int days = 0, secs = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
    return std::int64_t(days) * 86400 + secs;
}

using Umask = qb::test::ScopedUmask;

TEST(Identity, FirstUseMakesFilesAndLaterUsesKeepThem) {
    qb::test::TempDir dir;
    Umask mask(022);
    auto id = ensure_certificate(dir.path());
    EXPECT_EQ(id.cert, dir.path() / "cert.pem");
    EXPECT_EQ(id.key, dir.path() / "key.pem");
    EXPECT_EQ(mode_of(id.key), 0600u);
    EXPECT_EQ(mode_of(id.cert), 0644u);  // the system's default bits
    EXPECT_EQ(slurp(id.key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // PKCS#8, not encrypted

    Cert cert = load_cert(id.cert);
    ASSERT_TRUE(cert);
    EXPECT_EQ(id.fingerprint, cert_digest(cert.get()));

    std::string cert_text = slurp(id.cert), key_text = slurp(id.key);
    auto again = ensure_certificate(dir.path());
    EXPECT_EQ(again.fingerprint, id.fingerprint);
    EXPECT_EQ(slurp(id.cert), cert_text);
    EXPECT_EQ(slurp(id.key), key_text);
}

TEST(Identity, KeyFileIs0600EvenUnderAStrictUmask) {
    qb::test::TempDir dir;
    Umask mask(0277);
    auto id = ensure_certificate(dir.path());
    EXPECT_EQ(mode_of(id.key), 0600u);
}

TEST(Identity, CertificateProfile) {
    qb::test::TempDir dir;
    auto id = ensure_certificate(dir.path());
    Cert cert = load_cert(id.cert);
    ASSERT_TRUE(cert);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
              "Quillbox sync server");
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    Key key = load_key(id.key);
    ASSERT_TRUE(key);
    char group[64] = {};
    size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // signed with its own key

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    // Random, so two identities differ; and 159 bits leave long serials the common case.
    qb::test::TempDir other;
    Cert cert2 = load_cert(ensure_certificate(other.path()).cert);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(cert2.get())), 0);
    BN_free(serial);

    const std::int64_t day = 86400;
    EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(cert.get())), -day, 120);
    EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(cert.get())), 10950 * day, 120);
}

TEST(Identity, MissingFileMakesNewIdentity) {
    for (const char* removed : {"key.pem", "cert.pem"}) {
        SCOPED_TRACE(removed);
        qb::test::TempDir dir;
        auto first = ensure_certificate(dir.path());
        std::string old_key = slurp(first.key);
        fs::permissions(first.key, fs::perms(0640));
        fs::remove(dir.path() / removed);

        auto second = ensure_certificate(dir.path());
        EXPECT_NE(second.fingerprint, first.fingerprint);
        EXPECT_NE(short_id(second.fingerprint), short_id(first.fingerprint));
        EXPECT_NE(slurp(second.key), old_key);  // the old key is overwritten
        Cert cert = load_cert(second.cert);
        Key key = load_key(second.key);
        ASSERT_TRUE(cert && key);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_EQ(cert_digest(cert.get()), second.fingerprint);
        // A key.pem that stayed keeps its bits; a new one gets 0600.
        EXPECT_EQ(mode_of(second.key), std::string(removed) == "key.pem" ? 0600u : 0640u);
    }
}

TEST(Identity, Failures) {
    qb::test::TempDir dir;
    EXPECT_THROW(ensure_certificate(dir.path() / "missing-folder"), std::system_error);

    ensure_certificate(dir.path());
    std::ofstream(dir.path() / "cert.pem") << "not a certificate\n";
    EXPECT_THROW(ensure_certificate(dir.path()), qb::server::IdentityError);
    // A PEM block of another kind is no certificate either.
    std::ofstream(dir.path() / "cert.pem") << slurp(dir.path() / "key.pem");
    EXPECT_THROW(ensure_certificate(dir.path()), qb::server::IdentityError);
}

TEST(Identity, ShortId) {
    struct {
        const char* label;
        const char* fingerprint;
        const char* id;
    } rows[] = {
        {"digits and letters", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         "0123-4567-89AB-CDEF"},
        {"only the first 16 count", "ffffeeeeddddcccc0000000000000000000000000000000000000000000000aa",
         "FFFF-EEEE-DDDD-CCCC"},
        {"upper-case input", "ABCDEF0123456789ffffffffffffffffffffffffffffffffffffffffffffffff",
         "ABCD-EF01-2345-6789"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(short_id(r.fingerprint), r.id);
        EXPECT_EQ(short_id(r.fingerprint).size(), 19u);
    }
}

}  // namespace
