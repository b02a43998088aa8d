#include "timetext.h"

#include <QDateTime>

namespace qb {

QString local_time(const QString& utc) {
    QDateTime moment = QDateTime::fromString(utc, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!moment.isValid()) return utc;
    moment.setTimeSpec(Qt::UTC);
    return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace qb
