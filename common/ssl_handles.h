#pragma once
// Owners of OpenSSL's handles, each freed by its own function when the owner goes, and the
// text of what OpenSSL last failed at.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace qb::ssl {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The oldest error in OpenSSL's queue of this thread, and its reason text when OpenSSL has
// one; the queue is emptied. Code 0: the queue was empty.
struct Failure {
    unsigned long code = 0;
    std::optional<std::string> reason;
};
Failure take_error();

}  // namespace qb::ssl
