#include "turn_budget.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QPointer>

namespace qb::turn_budget {

namespace {

struct Turn {
    QPointer<QAbstractEventDispatcher> watched;
    QElapsedTimer clock;
    bool fresh = true;
};

Turn& turn() {
    static Turn t;
    return t;
}

}  // namespace

bool left() {
    Turn& t = turn();
    // A turn of the event loop begins when the dispatcher wakes or is about to wait; watched
    // anew when the application (and with it the dispatcher) is made again, as in tests.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher && t.watched != dispatcher) {
        t.watched = dispatcher;
        t.fresh = true;
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, [] { turn().fresh = true; });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [] { turn().fresh = true; });
    }
    if (t.fresh) {
        t.fresh = false;
        t.clock.start();
        return true;
    }
    return t.clock.elapsed() < MS;
}

}  // namespace qb::turn_budget
