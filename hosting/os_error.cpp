// OsError's constructors by error number, in a file of their own: the process and sign-in
// sides use them without the rest of hosting (and the server library beneath it).
#include "hosting.h"

namespace qb::hosting {

OsError OsError::from_errno(int err, const std::string& what) {
    return OsError(std::error_code(err, std::generic_category()), what);
}

OsError OsError::from_system(int err, const std::string& what) {
    return OsError(std::error_code(err, std::system_category()), what);
}

}  // namespace qb::hosting
