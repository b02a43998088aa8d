/*
 * Reads every sync setting from the store into a SyncSettings, turning missing text keys into
 * empty text and an unreadable last_rev into 0.
 */
#include "sync_settings.h"

#include "store.h"

namespace qb {

SyncSettings SyncSettings::read(Store& store) {
    SyncSettings s;
    auto text = [&store](const QString& key) { return store.setting(key, QString()).value(); };
    s.host = text(keys::HOST);
    s.port = text(keys::PORT);
    s.fingerprint = text(keys::FINGERPRINT);
    // No default here, so a missing device stays nothing and sync_on() is false.
    s.device = store.setting(keys::DEVICE);
    s.key = text(keys::KEY);
    bool ok = false;
    const qlonglong rev = text(keys::LAST_REV).toLongLong(&ok);
    s.last_rev = ok ? rev : 0;
    s.last_sync = text(keys::LAST_SYNC);
    s.host_server = text(keys::HOST_SERVER) == QStringLiteral("1");
    return s;
}

}  // namespace qb
