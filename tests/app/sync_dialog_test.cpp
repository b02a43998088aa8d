// The Sync dialog without a server: address splitting, both views as laid out, what a search
// result does to the list and the address field, a result that arrives after the dialog is
// gone, and the actions that need no network.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QSpacerItem>
#include <QTest>
#include <QTimer>

#include <chrono>

#include "support/net.h"

#include "startup.h"
#include "support/sync_dialog_helpers.h"

using namespace qb;
using namespace qb::test;
using qb::sync::FoundServer;

namespace {

TEST(SplitAddress, Table) {
    struct Case {
        const char* label;
        const char* typed;
        Address expected;
    };
    const Case cases[] = {
        {"host and port", "kitchen:9000", {"kitchen", "9000"}},
        {"no colon", "kitchen", {"kitchen", "8765"}},
        {"trailing colon", "kitchen:", {"kitchen", "8765"}},
        {"letters after the colon", "kitchen:http", {"kitchen", "8765"}},
        {"digits and letters after the colon", "kitchen:80a", {"kitchen", "8765"}},
        {"several colons: the last one splits", "a:b:9000", {"a:b", "9000"}},
        {"IPv6 text is split like any other", "fe80::1", {"fe80:", "1"}},
        {"bracketed IPv6 with port", "[::1]:8765", {"[::1]", "8765"}},
        {"blanks around", "  192.168.1.20:8765 \t", {"192.168.1.20", "8765"}},
        {"nothing before the colon: the rest is the host", ":kitchen", {"kitchen", "8765"}},
        {"lone colon", ":", {"", "8765"}},
        {"empty", "", {"", "8765"}},
        {"blank", "   ", {"", "8765"}},
        {"leading zeros kept", "kitchen:08765", {"kitchen", "08765"}},
        {"digits of another script are no port", "kitchen:\u0668\u0667", {"kitchen", "8765"}},
        {"sign is no digit", "kitchen:+80", {"kitchen", "8765"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Address got = split_address(QString::fromUtf8(c.typed));
        EXPECT_EQ(got.host, c.expected.host);
        EXPECT_EQ(got.port, c.expected.port);
    }
}

class SyncDialogTest : public SyncDialogFixture {};

TEST_F(SyncDialogTest, PairingViewIsLaidOutInOrderWithItsTextsAndNames) {
    GatedSearch gate;
    auto d = open(gate.search());
    EXPECT_EQ(d->windowTitle(), "Sync");
    EXPECT_EQ(d->minimumWidth(), 440);
    EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(d->parentWidget(), manager.get());
    EXPECT_TRUE(d->isModal());

    auto* box = qobject_cast<QVBoxLayout*>(d->layout());
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->count(), 7);
    auto* intro = qobject_cast<QLabel*>(box->itemAt(0)->widget());
    ASSERT_NE(intro, nullptr);
    EXPECT_EQ(intro->text(), "Sync keeps your notes the same on every computer at home. It needs a Quillbox sync "
                             "server on your network. Your notes go only to that server.");
    EXPECT_TRUE(intro->wordWrap());
    auto* find = qobject_cast<QPushButton*>(box->itemAt(1)->widget());
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->text(), "Find sync servers");
    auto* list = qobject_cast<QListWidget*>(box->itemAt(2)->widget());
    ASSERT_EQ(list, d->pairing()->servers);
    EXPECT_EQ(list->maximumHeight(), 90);
    // The search starts as the dialog opens.
    EXPECT_EQ(rows_of(list), QStringList{"Looking for sync servers…"});

    auto* form = qobject_cast<QFormLayout*>(box->itemAt(3)->layout());
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(form->rowCount(), 2);
    EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget())->text(), "Server:");
    EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), d->pairing()->address);
    EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::LabelRole)->widget())->text(), "Pairing code:");
    EXPECT_EQ(form->itemAt(1, QFormLayout::FieldRole)->widget(), d->pairing()->code);
    EXPECT_EQ(d->pairing()->address->placeholderText(), "server name or address, port 8765");
    EXPECT_EQ(d->pairing()->code->placeholderText(), "6 digits");
    EXPECT_EQ(d->pairing()->code->maxLength(), 6);

    auto* where = qobject_cast<QLabel*>(box->itemAt(4)->widget());
    auto* none = qobject_cast<QLabel*>(box->itemAt(5)->widget());
    ASSERT_TRUE(where && none);
    EXPECT_EQ(where->text(), "Get a pairing code from a computer that already syncs (Sync… > Add another computer), "
                             "or on the server with: quillbox-server pair");
    EXPECT_EQ(none->text(), "No sync server yet? Make this computer the server. Choose one that is usually on: "
                            "your other computers sync through it while it is running.");
    EXPECT_TRUE(where->wordWrap() && none->wordWrap());

    auto* row = qobject_cast<QHBoxLayout*>(box->itemAt(6)->layout());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 4);
    EXPECT_EQ(qobject_cast<QPushButton*>(row->itemAt(0)->widget())->text(), "Use this computer as the sync server…");
    EXPECT_NE(row->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(row->itemAt(2)->widget())->text(), "Connect");
    EXPECT_EQ(qobject_cast<QPushButton*>(row->itemAt(3)->widget())->text(), "Cancel");

    // Everything a user works with can be found by the text it shows.
    for (QPushButton* b : d->findChildren<QPushButton*>()) EXPECT_EQ(b->accessibleName(), b->text());
    EXPECT_EQ(named<QLineEdit>(d, "Server:"), d->pairing()->address);
    EXPECT_EQ(named<QLineEdit>(d, "Pairing code:"), d->pairing()->code);

    // The code field takes six characters of any kind, no more.
    QTest::keyClicks(d->pairing()->code, "12ab5!789");
    EXPECT_EQ(d->pairing()->code->text(), "12ab5!");
    d->close();
    EXPECT_TRUE(gone(d));
}

TEST_F(SyncDialogTest, ConnectedViewShowsTheConnectionAndTheRightButtons) {
    pair_settings("192.168.1.20", "08765");
    struct Case {
        const char* label;
        bool hosting;
        std::optional<QString> problem;
        const char* last_sync;
    };
    const Case cases[] = {
        {"another computer's server, never synced", false, std::nullopt, nullptr},
        {"hosting, with a sync problem", true, QStringLiteral("Cannot reach the sync server at x:1 (refused)."),
         "2026-12-16 09:05:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.set_settings({{"host_server", c.hosting ? SettingValue(QStringLiteral("1")) : std::nullopt},
                            {"last_sync", c.last_sync ? SettingValue(QString::fromUtf8(c.last_sync)) : std::nullopt}});
        manager->session().set_problem(c.problem);
        GatedSearch gate;
        auto d = open(gate.search());
        EXPECT_EQ(d->windowTitle(), "Sync");
        EXPECT_EQ(d->minimumWidth(), 440);
        // No pairing view, and so no search, in this view.
        EXPECT_EQ(d->pairing(), nullptr);
        ASSERT_NE(d->connected(), nullptr);

        std::vector<std::pair<QString, QString>> expected;
        expected.emplace_back("Server:", "192.168.1.20:08765");
        expected.emplace_back("Server ID:", "0123-4567-89AB-CDEF");
        expected.emplace_back("Last sync:", c.last_sync ? qb::local_time(QString::fromUtf8(c.last_sync))
                                                        : QStringLiteral("Not yet"));
        if (c.hosting)
            expected.emplace_back("Role:", "This computer is the sync server. It keeps running when Quillbox is closed, "
                                           "and starts when you sign in.");
        if (c.problem) expected.emplace_back("Problem:", *c.problem);
        EXPECT_EQ(form_rows(d), expected);

        auto* box = qobject_cast<QVBoxLayout*>(d->layout());
        ASSERT_EQ(box->count(), 2);
        auto* row = qobject_cast<QHBoxLayout*>(box->itemAt(1)->layout());
        ASSERT_NE(row, nullptr);
        QStringList buttons;
        for (int i = 0; i < row->count(); ++i) {
            auto* b = qobject_cast<QPushButton*>(row->itemAt(i)->widget());
            ASSERT_NE(b, nullptr) << "no stretch in this row";
            EXPECT_EQ(b->accessibleName(), b->text());
            buttons << b->text();
        }
        EXPECT_EQ(buttons, (QStringList{"Sync now", "Add another computer…",
                                        c.hosting ? "Stop being the sync server…" : "Disconnect…", "Close"}));
        for (auto* l : d->findChildren<QLabel*>()) {
            const bool long_text =
                l->text().startsWith("This computer is the sync server") || (c.problem && l->text() == *c.problem);
            if (long_text) {
                EXPECT_TRUE(l->wordWrap());
            }
        }
        button(d, "Close")->click();
        EXPECT_TRUE(gone(d));
        EXPECT_TRUE(seam.shown.empty());
    }
}

TEST_F(SyncDialogTest, FoundServersAreListedAndFillAnAddressNobodyTyped) {
    GatedSearch gate;
    auto d = open(gate.search());
    gate.release({{"kitchen", "10.0.0.5", 8765, "AAAA-BBBB-CCCC-DDDD"}, {"study", "10.0.0.6", 9000, ""}});
    ASSERT_TRUE(spin_until([&] { return d->pairing()->servers->count() == 2; }));
    EXPECT_EQ(rows_of(d->pairing()->servers), (QStringList{"kitchen (10.0.0.5:8765)  Server ID AAAA-BBBB-CCCC-DDDD",
                                                           "study (10.0.0.6:9000)  Server ID "}));
    EXPECT_EQ(d->pairing()->servers->item(0)->data(Qt::UserRole).toString(), "10.0.0.5:8765");
    EXPECT_EQ(d->pairing()->servers->item(1)->data(Qt::UserRole).toString(), "10.0.0.6:9000");
    EXPECT_EQ(d->pairing()->servers->currentRow(), 0);
    // The field was empty: the first result fills it, and choosing another replaces that result.
    EXPECT_EQ(d->pairing()->address->text(), "10.0.0.5:8765");
    d->pairing()->servers->setCurrentRow(1);
    EXPECT_EQ(d->pairing()->address->text(), "10.0.0.6:9000");

    // A new search shows its placeholder, which changes nothing when chosen.
    d->pairing()->address->setText("my-own:4321");
    button(d, "Find sync servers")->click();
    EXPECT_EQ(rows_of(d->pairing()->servers), QStringList{"Looking for sync servers…"});
    d->pairing()->servers->setCurrentRow(0);
    EXPECT_EQ(d->pairing()->address->text(), "my-own:4321");
    EXPECT_TRUE(seam.shown.empty());
    d->close();
}

// The search ends seconds after the dialog opens: by then the user may have typed an address,
// which a result must never replace, or the code would go to another server than the one typed.
TEST_F(SyncDialogTest, ASearchResultNeverReplacesATypedAddress) {
    GatedSearch gate;
    auto d = open(gate.search());
    QTest::keyClicks(d->pairing()->address, "kitchen.local:9000");
    gate.release({{"study", "10.0.0.6", 8765, "AAAA-BBBB-CCCC-DDDD"}});
    ASSERT_TRUE(spin_until([&] { return d->pairing()->servers->count() == 1 &&
                                        d->pairing()->servers->item(0)->data(Qt::UserRole).isValid(); }));
    EXPECT_EQ(d->pairing()->servers->currentRow(), 0);
    EXPECT_EQ(d->pairing()->address->text(), "kitchen.local:9000");
    // Choosing the row on purpose does not replace it either; emptying the field lets a choice in.
    d->pairing()->servers->setCurrentRow(-1);
    d->pairing()->servers->setCurrentRow(0);
    EXPECT_EQ(d->pairing()->address->text(), "kitchen.local:9000");
    d->pairing()->address->clear();
    d->pairing()->servers->setCurrentRow(-1);
    d->pairing()->servers->setCurrentRow(0);
    EXPECT_EQ(d->pairing()->address->text(), "10.0.0.6:8765");
    d->close();
}

TEST_F(SyncDialogTest, NothingFoundKeepsTheTypedAddressAndItsRowChangesNothing) {
    GatedSearch gate;
    auto d = open(gate.search());
    d->pairing()->address->setText("kitchen.local:8765");
    gate.release({});
    ASSERT_TRUE(spin_until([&] { return rows_of(d->pairing()->servers) != QStringList{"Looking for sync servers…"}; }));
    EXPECT_EQ(rows_of(d->pairing()->servers), QStringList{"None found. Type the server address below."});
    EXPECT_FALSE(d->pairing()->servers->item(0)->data(Qt::UserRole).isValid());
    d->pairing()->servers->setCurrentRow(0);
    EXPECT_EQ(d->pairing()->address->text(), "kitchen.local:8765");
    d->close();
}

TEST_F(SyncDialogTest, EachResultReplacesTheListWhenItArrives) {
    // Two searches under way at once: the later answer to arrive is what stays.
    auto first = std::make_shared<GatedSearch>();
    auto second = std::make_shared<GatedSearch>();
    std::atomic<int> started{0};
    Finder::Search search = [&, first, second] {
        return (started++ == 0 ? first : second)->search()();
    };
    auto d = open(search);
    button(d, "Find sync servers")->click();
    ASSERT_TRUE(spin_until([&] { return started.load() == 2; }));
    second->release({{"study", "10.0.0.6", 8765, "S"}});
    ASSERT_TRUE(spin_until([&] { return d->pairing()->servers->count() == 1 && d->pairing()->servers->item(0)->text().startsWith("study"); }));
    first->release({{"kitchen", "10.0.0.5", 8765, "K"}, {"attic", "10.0.0.7", 8765, "A"}});
    ASSERT_TRUE(spin_until([&] { return d->pairing()->servers->count() == 2; }));
    EXPECT_TRUE(d->pairing()->servers->item(0)->text().startsWith("kitchen"));
    EXPECT_EQ(d->pairing()->address->text(), "10.0.0.5:8765");
    d->close();
}

// Under AddressSanitizer a result handed to a dialog that no longer exists is a
// use-after-free; here it must be dropped quietly while a live dialog still gets its own.
TEST_F(SyncDialogTest, ALateResultAfterTheDialogIsGoneIsDropped) {
    auto late = std::make_unique<GatedSearch>();
    std::weak_ptr<int> worker;
    {
        auto d = open(late->search());
        worker = late->watch();
        d->close();
        ASSERT_TRUE(gone(d));
    }
    EXPECT_FALSE(worker.expired()) << "the search is still running";
    late->release({{"kitchen", "10.0.0.5", 8765, "K"}});
    ASSERT_TRUE(spin_until([&] { return worker.expired(); })) << "the worker did not finish";
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

    GatedSearch live;
    auto d = open(live.search());
    live.release({{"study", "10.0.0.6", 8765, "S"}});
    ASSERT_TRUE(spin_until([&] { return d->pairing()->servers->count() == 1 && d->pairing()->servers->item(0)->data(Qt::UserRole).isValid(); }));
    EXPECT_EQ(d->pairing()->address->text(), "10.0.0.6:8765");
    d->close();
    // The same with the Finder alone, destroyed while its worker still runs.
    GatedSearch alone;
    auto finder = std::make_unique<Finder>(alone.search());
    bool delivered = false;
    QObject::connect(finder.get(), &Finder::found, [&] { delivered = true; });
    finder->start();
    std::weak_ptr<int> alone_worker = alone.watch();
    finder.reset();
    alone.release({{"attic", "10.0.0.7", 8765, "A"}});
    ASSERT_TRUE(spin_until([&] { return alone_worker.expired(); }));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

TEST_F(SyncDialogTest, ConnectNeedsAnAddressAndACodeThatCanBeRight) {
    // A code that cannot be right would only spend one of the server's few wrong attempts, which
    // are shared by everyone: it is never sent, and Connect (Enter's default) is not offered.
    qb::test::SilentListener server;
    const QString here = QStringLiteral("127.0.0.1:%1").arg(server.port());
    struct Case {
        const char* label;
        QString address;
        QString code;
        bool offered;
    };
    const Case cases[] = {
        {"six digits", here, "123456", true},
        {"six digits after blanks are trimmed", here, " 12345", false},
        {"blank code", here, "      ", false},
        {"empty code", here, "", false},
        {"short code", here, "12345", false},
        {"letters", here, "12a456", false},
        {"digits of another script", here, QString::fromUtf8("\u0661\u0662\u0663\u0664\u0665\u0666"), false},
        {"no address", "", "123456", false},
        {"blank address", "   ", "123456", false},
        {"lone colon", " : ", "123456", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seam.shown.clear();
        GatedSearch gate;
        auto d = open(gate.search());
        d->pairing()->address->setText(c.address);
        d->pairing()->code->setText(c.code);
        EXPECT_EQ(button(d, "Connect")->isEnabled(), c.offered);
        if (c.offered) {
            d->close();
            continue;
        }
        // Nothing is sent even when asked directly; a missing address still says why.
        d->pairing()->connect_to_server();
        QCoreApplication::processEvents();
        EXPECT_EQ(server.accepted(), 0);
        EXPECT_FALSE(d->waiting());
        const bool no_address = split_address(c.address).host.isEmpty();
        ASSERT_EQ(seam.shown.size(), no_address ? 1u : 0u);
        if (no_address) {
            EXPECT_EQ(seam.shown[0].title, "Sync");
            EXPECT_EQ(seam.shown[0].text, "Choose a server or type its address.");
        }
        EXPECT_FALSE(gone(d));
        EXPECT_FALSE(store.sync_enabled());
        d->close();
    }
    EXPECT_EQ(PairingView::usable_code(" 123456 "), QString("123456"));
    EXPECT_EQ(PairingView::usable_code("1234567"), std::nullopt);
}

TEST_F(SyncDialogTest, DisconnectAsksAndOnlyYesLeavesSync) {
    pair_settings("192.168.1.20", "8765");
    store.set_settings({{"last_sync", QStringLiteral("2026-12-16 09:05:00")}});
    manager->session().set_problem(QStringLiteral("Lost the connection to the sync server (reset)."));
    {
        GatedSearch gate;
        auto d = open(gate.search());
        seam.questions = {false};
        button(d, "Disconnect…")->click();
        ASSERT_EQ(seam.shown.size(), 1u);
        EXPECT_EQ(seam.shown[0].kind, "question");
        EXPECT_EQ(seam.shown[0].title, "Stop syncing?");
        EXPECT_EQ(seam.shown[0].text, "Stop syncing this computer? Your notes stay here and on the server.");
        EXPECT_FALSE(seam.shown[0].default_yes);
        EXPECT_FALSE(gone(d));
        EXPECT_TRUE(store.sync_enabled());
        EXPECT_TRUE(manager->session().problem().has_value());

        seam.questions = {true};
        button(d, "Disconnect…")->click();
        EXPECT_TRUE(gone(d));
    }
    EXPECT_FALSE(store.sync_enabled());
    for (const char* key : {"host", "port", "fingerprint", "device", "key", "last_rev", "last_sync"})
        EXPECT_EQ(setting(key), "<none>") << key;
    EXPECT_FALSE(manager->session().problem().has_value());
    EXPECT_EQ(seam.shown.size(), 2u);  // the two questions, no message
}

TEST_F(SyncDialogTest, CancelClosesWithoutDoingAnything) {
    GatedSearch gate;
    auto d = open(gate.search());
    d->pairing()->address->setText("kitchen:8765");
    d->pairing()->code->setText("123456");
    button(d, "Cancel")->click();
    EXPECT_TRUE(gone(d));
    EXPECT_TRUE(seam.shown.empty());
    EXPECT_FALSE(store.sync_enabled());
}

TEST_F(SyncDialogTest, SyncNowStartsARunAndIsNotOfferedWhileOneIsUnderWay) {
    // The server accepts and never answers: the run stays under way until the test ends it.
    auto silent = std::make_unique<qb::test::SilentListener>();
    pair_settings("127.0.0.1", QString::number(silent->port()));
    GatedSearch gate;
    auto d = open(gate.search());
    EXPECT_TRUE(button(d, "Sync now")->isEnabled());
    button(d, "Sync now")->click();
    EXPECT_TRUE(gone(d));
    EXPECT_TRUE(manager->session().syncing());
    // The status line says a run is under way.
    EXPECT_EQ(manager->status_label()->text(), "Saved on this computer · Syncing…");

    auto again = open(gate.search());
    EXPECT_FALSE(button(again, "Sync now")->isEnabled());
    // The run ends (here with its failure as the sync problem): Sync now is offered again.
    silent.reset();
    ASSERT_TRUE(spin_until([&] { return !manager->session().syncing(); }));
    EXPECT_TRUE(button(again, "Sync now")->isEnabled());
    ASSERT_TRUE(manager->session().problem().has_value());
    EXPECT_TRUE(manager->session().problem()->startsWith("Cannot reach the sync server at 127.0.0.1:"))
        << manager->session().problem()->toStdString();
    EXPECT_TRUE(manager->status_label()->text().startsWith("Saved on this computer · Sync problem: "));
    EXPECT_TRUE(seam.shown.empty());
    again->close();
}

// The server's error sentence is outside input: the Problem row shows it as text, as the
// status line does, never as markup (a link, an image, a hidden word).
TEST_F(SyncDialogTest, TheProblemRowShowsMarkupAsText) {
    pair_settings("192.168.1.20", "8765");
    const QString sentence = "<b>Refused</b> <a href=\"http://example.invalid\">here</a><img src=\"x\">";
    manager->session().set_problem(sentence);
    GatedSearch gate;
    auto d = open(gate.search());
    const auto rows = form_rows(d);
    ASSERT_EQ(rows.back().first, "Problem:");
    EXPECT_EQ(rows.back().second, sentence);
    QLabel* problem = nullptr;
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text() == sentence) problem = l;
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->textFormat(), Qt::PlainText);
    d->close();
}

TEST_F(SyncDialogTest, TheListWindowsSyncButtonOpensTheDialogModally) {
    manager->status_label()->setText("stale");
    QPointer<SyncDialog> seen;
    bool modal = false;
    QTimer::singleShot(0, [&] {
        seen = qobject_cast<SyncDialog*>(QApplication::activeModalWidget());
        modal = seen && seen->isModal() && seen->parentWidget() == manager.get();
        if (seen) button(seen, "Cancel")->click();
    });
    button(manager.get(), "Sync…")->click();
    EXPECT_TRUE(modal);
    EXPECT_TRUE(gone(seen));
    // The status line is brought up to date after the dialog closed.
    EXPECT_EQ(manager->status_label()->text(), "Saved on this computer · Sync is off");
}

// Both views draw themselves at their minimum width or wider (the guide's pictures come from
// docs/screenshots, drawn the same way).
TEST_F(SyncDialogTest, BothViewsDrawThemselves) {
    auto draw = [&](QWidget* w) {
        w->adjustSize();
        QCoreApplication::processEvents();
        const QPixmap image = w->grab();
        EXPECT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 440);
    };

    GatedSearch gate;
    auto pairing = open(gate.search());
    gate.release({{"kitchen", "192.168.1.20", 8765, "3F9A-41C2-77D0-B5E8"},
                  {"study", "192.168.1.31", 8765, "C04E-9B13-5A6F-2D71"}});
    ASSERT_TRUE(spin_until([&] { return pairing->pairing()->servers->count() == 2; }));
    draw(pairing);
    pairing->close();

    store.start_sync(QStringLiteral("127.0.0.1"), QStringLiteral("8765"),
                     QStringLiteral("3f9a41c277d0b5e8") + QString(48, u'0'), QStringLiteral("device"),
                     QStringLiteral("key"));
    store.set_settings({{"host_server", QStringLiteral("1")}, {"last_sync", QStringLiteral("2026-12-16 09:05:00")}});
    manager->session().set_problem(QStringLiteral("the sync server on this computer could not start (Permission denied)"));
    auto connected = open(gate.search());
    draw(connected);
    connected->close();
}

// Pairing with a server that accepts the connection and never answers: the request waits on
// a worker, so the GUI thread goes on with its events, the dialog shows it is busy and takes no
// other command, and closing it works at once and leaves nothing behind.
TEST_F(SyncDialogTest, DialogStaysResponsiveWhilePairingWaitsOnASilentServer) {
    qb::test::SilentListener silent;
    GatedSearch gate;
    auto d = open(gate.search());
    d->pairing()->address->setText(QStringLiteral("127.0.0.1:%1").arg(silent.port()));
    d->pairing()->code->setText(QStringLiteral("123456"));
    button(d, "Connect")->click();
    ASSERT_TRUE(spin_until([&] { return silent.accepted() >= 1; }, std::chrono::seconds(10)));

    // Ticks of a timer on the GUI thread prove that its event loop runs while the request waits.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    ASSERT_TRUE(spin_until([&] { return ticks >= 20; }, std::chrono::seconds(10)));
    EXPECT_TRUE(d->waiting());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_FALSE(button(d, "Connect")->isEnabled());
    EXPECT_FALSE(button(d, "Use this computer as the sync server…")->isEnabled());
    EXPECT_FALSE(d->pairing()->address->isEnabled());
    // A second click while busy starts nothing.
    const int connections = silent.accepted();
    d->pairing()->connect_to_server();
    QCoreApplication::processEvents();
    EXPECT_EQ(silent.accepted(), connections);
    EXPECT_TRUE(seam.shown.empty());

    d->close();
    EXPECT_TRUE(gone(d));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(seam.shown.empty());
    EXPECT_FALSE(store.sync_enabled());
}

}  // namespace
