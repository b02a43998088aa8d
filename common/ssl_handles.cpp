/*
 * Takes the oldest OpenSSL error of this thread, clears the queue, and attaches the error's reason
 * text when there is one.
 */
#include "ssl_handles.h"

#include <openssl/err.h>

namespace qb::ssl {

Failure take_error() {
    Failure f;
    f.code = ERR_get_error();
    ERR_clear_error();
    if (const char* reason = f.code ? ERR_reason_error_string(f.code) : nullptr) f.reason = reason;
    return f;
}

}  // namespace qb::ssl
