// The time the GUI thread's background slices share in one turn of the event loop: spent
// within a turn, renewed by the next, whether the loop runs by exec() or by processEvents().
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "support/qt_app.h"
#include "turn_budget.h"

namespace {

using qb::turn_budget::left;

// Asks until the budget of this turn is spent; false if it never ends.
bool spend() {
    QElapsedTimer spending;
    spending.start();
    while (left())
        if (spending.elapsed() > 5000) return false;
    return true;
}

TEST(TurnBudget, SpentWithinATurnAndRenewedByTheNextOne) {
    qb::test::qt_app();
    QCoreApplication::processEvents();
    EXPECT_TRUE(left()) << "the first question of a turn";
    ASSERT_TRUE(spend());
    EXPECT_FALSE(left()) << "spent for the rest of the turn";

    QCoreApplication::processEvents();
    EXPECT_TRUE(left()) << "a turn run by processEvents";
    ASSERT_TRUE(spend());

    bool renewed = false;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        renewed = left();
        loop.quit();
    });
    loop.exec();
    EXPECT_TRUE(renewed) << "a turn run by exec";
}

}  // namespace
