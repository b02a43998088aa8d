#include "timetext.h"

#include <QDateTime>

namespace qb {

namespace {

// Digits at [from, from + count) of text as a number; -1 when any is not a digit.
int number(const QString& text, int from, int count) {
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

}  // namespace

QString local_time(const QString& utc) {
    // Parsed by hand: the list converts one timestamp per note, and Qt's format parser is slow.
    if (utc.size() != 19 || utc.at(4) != u'-' || utc.at(7) != u'-' || utc.at(10) != u' ' || utc.at(13) != u':' ||
        utc.at(16) != u':')
        return utc;
    const QDate date(number(utc, 0, 4), number(utc, 5, 2), number(utc, 8, 2));
    const QTime time(number(utc, 11, 2), number(utc, 14, 2), number(utc, 17, 2));
    if (!date.isValid() || !time.isValid()) return utc;
    const QDateTime local = QDateTime(date, time, Qt::UTC).toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d", d.year(), d.month(), d.day(), t.hour(), t.minute());
}

}  // namespace qb
