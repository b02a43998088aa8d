#include "identity.h"

#include "sha256.h"
#include "tls.h"
#include "unique_fd.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

namespace qb::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* COMMON_NAME = "Quillbox sync server";
constexpr long VALID_BEFORE_DAYS = 1;
constexpr int VALID_DAYS = 10950;
constexpr int SERIAL_BYTES = 20;  // 160 bits, the top one cleared: at most 159

using ssl::Bignum;
using ssl::Bio;
using ssl::Cert;
using ssl::Key;

[[noreturn]] void openssl_failure(const std::string& what) {
    const ssl::Failure failure = ssl::take_error();
    throw IdentityError(what + (failure.reason ? ": " + *failure.reason : std::string()));
}

void check(int ok, const char* what) {
    if (ok != 1) openssl_failure(what);
}

[[noreturn]] void system_failure(const fs::path& path) {
    throw std::system_error(errno, std::system_category(), path.string());
}

bool file_exists(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    system_failure(path);
}

std::string pem_of(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) openssl_failure("cannot encode the server identity");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void write_all(UniqueFd fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure(path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) system_failure(path);
}

// Writes a file whole or not at all: into a temporary file beside it, flushed to the disk,
// then renamed over it, so that a full disk or a crash never leaves half a certificate or key.
// A file that exists keeps its mode; a new key gets 0600 whatever the umask, a new certificate
// the umask's default.
void replace_file(const fs::path& path, const std::string& text, bool secret) {
    fs::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666));
    if (!fd) system_failure(temporary);
    struct stat existing {};
    const bool keep = ::stat(path.c_str(), &existing) == 0;
    try {
        if ((keep || secret) && ::fchmod(fd.get(), keep ? (existing.st_mode & 07777) : 0600) != 0)
            system_failure(temporary);
        write_all(std::move(fd), text, temporary);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        errno = err;
        system_failure(path);
    }
    // The rename itself reaches the disk with its folder.
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

void write_key_file(const fs::path& path, const std::string& pem) { replace_file(path, pem, true); }

void write_cert_file(const fs::path& path, const std::string& pem) { replace_file(path, pem, false); }

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) system_failure(path);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure(path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Cert make_certificate(EVP_PKEY* key) {
    Cert cert(X509_new());
    if (!cert) openssl_failure("cannot make the certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "cannot set the certificate version");

    unsigned char serial[SERIAL_BYTES];
    check(RAND_bytes(serial, sizeof serial), "cannot make a random serial number");
    serial[0] &= 0x7f;
    Bignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn) openssl_failure("cannot make the serial number");
    if (BN_is_zero(bn.get())) BN_one(bn.get());  // a serial number must be positive
    if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        openssl_failure("cannot set the serial number");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(COMMON_NAME),
                                     -1, -1, 0),
          "cannot set the certificate name");
    check(X509_set_issuer_name(cert.get(), name), "cannot set the issuer");

    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -VALID_BEFORE_DAYS * 24 * 60 * 60) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), VALID_DAYS, 0, nullptr))
        openssl_failure("cannot set the validity");

    check(X509_set_pubkey(cert.get(), key), "cannot set the public key");
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) openssl_failure("cannot sign the certificate");
    return cert;
}

void make_identity(const fs::path& cert_path, const fs::path& key_path) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) openssl_failure("cannot make the server key");
    Cert cert = make_certificate(key.get());
    // PEM_write_bio_PrivateKey writes the unencrypted PKCS#8 form.
    std::string key_pem = pem_of([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::string cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    write_key_file(key_path, key_pem);
    write_cert_file(cert_path, cert_pem);
}

// The DER bytes of the first certificate in PEM text.
std::string certificate_der(const std::string& pem, const fs::path& path) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            throw IdentityError(path.string() + " holds no PEM certificate");
        }
        bool is_cert = std::strcmp(name, PEM_STRING_X509) == 0;
        std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!is_cert) continue;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        Cert parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!parsed) {
            ERR_clear_error();
            throw IdentityError(path.string() + " holds no valid certificate");
        }
        return der;
    }
}

}  // namespace

Identity ensure_certificate(const std::filesystem::path& folder) {
    Identity id{folder / "cert.pem", folder / "key.pem", {}};
    if (!file_exists(id.cert) || !file_exists(id.key)) make_identity(id.cert, id.key);
    id.fingerprint = sha256_hex(certificate_der(read_file(id.cert), id.cert));
    return id;
}

ssl::Context server_context(const Identity& id) {
    auto reason = [] { return ssl::take_error().reason.value_or("unknown TLS error"); };
    ERR_clear_error();
    ssl::Context ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw IdentityError("cannot make the TLS context: " + reason());
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // No client certificates, so no certificate store is needed (loading one costs every
    // handshake), and no client ever resumes a session: no tickets, no cache.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(c, id.cert.c_str()) != 1)
        throw IdentityError("cannot use " + id.cert.string() + ": " + reason());
    if (SSL_CTX_use_PrivateKey_file(c, id.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw IdentityError("cannot use " + id.key.string() + ": " + reason());
    if (SSL_CTX_check_private_key(c) != 1) throw IdentityError(id.key.string() + " does not belong to " + id.cert.string());
    // Answers are written in pieces from a buffer that is refilled in place. The certificate
    // is self-signed and pinned: no chain is looked for at each handshake.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
    // Whole records, and more, with one read from the socket instead of a header and a rest.
    SSL_CTX_set_read_ahead(c, 1);
    return ctx;
}

}  // namespace qb::server
