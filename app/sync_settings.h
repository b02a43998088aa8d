#pragma once
// The settings that sync keeps in the notes database: their keys, in one place, and a typed
// reading of them.

#include <QString>

#include <cstdint>
#include <optional>

namespace qb {

class Store;

namespace keys {
// The connection; device's presence is what turns sync on.
inline const QString HOST = QStringLiteral("host");
inline const QString PORT = QStringLiteral("port");
inline const QString FINGERPRINT = QStringLiteral("fingerprint");
inline const QString DEVICE = QStringLiteral("device");
inline const QString KEY = QStringLiteral("key");
// The revision up to which the server's changes are taken in, and when that last happened.
inline const QString LAST_REV = QStringLiteral("last_rev");
inline const QString LAST_SYNC = QStringLiteral("last_sync");
// The identity of the server database the notes' revisions belong to, and the pairing (device
// id) it was learned under. Kept with last_rev when sync is turned off, so that pairing again
// with the same database can keep every note's revision.
inline const QString DATABASE_ID = QStringLiteral("database_id");
inline const QString DATABASE_DEVICE = QStringLiteral("database_device");
// "1" on the computer that hosts the server.
inline const QString HOST_SERVER = QStringLiteral("host_server");
}  // namespace keys

struct SyncSettings {
    QString host;
    QString port;  // as typed, leading zeros kept
    QString fingerprint;
    std::optional<QString> device;  // present exactly while sync is on
    QString key;
    std::int64_t last_rev = 0;  // 0 when missing or unreadable
    QString last_sync;          // empty when missing
    bool host_server = false;

    bool sync_on() const { return device.has_value(); }

    // Raises DatabaseError.
    static SyncSettings read(Store& store);
};

}  // namespace qb
