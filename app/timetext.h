#pragma once
// Conversion of the database's UTC timestamp text for display.

#include <QString>

namespace qb {

// "yyyy-MM-dd HH:mm:ss" in UTC to "yyyy-MM-dd HH:mm" in the local time zone; text that is not
// such a timestamp comes back unchanged.
QString local_time(const QString& utc);

}  // namespace qb
