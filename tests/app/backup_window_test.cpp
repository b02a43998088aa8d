// The list window's "Backup…" and "Restore…": what is asked, what is saved first, what is
// shown, and which restored notes open their windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QListView>
#include <QSaveFile>
#include <QTest>
#include <QTextEdit>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "manager.h"
#include "support/fake_dialogs.h"
#include "support/files.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;
using qb::test::put;
using qb::test::slurp;

namespace {

// Returns the kinds of the dialogs shown, in the order they were shown.
QStringList kinds(const FakeDialogs& d) {
    QStringList out;
    for (const auto& s : d.shown) out << s.kind;
    return out;
}

class BackupWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
    // The manager goes first. Pending deleteLater deletions are then run at once, because no event
    // loop runs to carry them out before the next test.
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Creates a note, then sets its html and whether it is open.
    QString add(const QString& html, int opened) {
        NoteRow r = store.create();
        store.update(r.id, {{"html", html}, {"opened", opened}});
        return r.id;
    }
    // Built after the notes are added, so notes marked open get their windows when the Manager
    // starts.
    Manager& start() {
        manager = std::make_unique<Manager>(store);
        return *manager;
    }
    std::set<QString> ids() {
        std::set<QString> out;
        for (const NoteRow& r : store.rows()) out.insert(r.id);
        return out;
    }
    // The ids the list window shows, read from column 0 of its model under Qt::UserRole.
    std::set<QString> listed() {
        std::set<QString> out;
        const QAbstractItemModel* model = manager->list_view()->model();
        for (int i = 0; i < model->rowCount(); ++i) out.insert(model->index(i, 0).data(Qt::UserRole).toString());
        return out;
    }
    QString path(const char* name) { return QString::fromStdString(dir.file(name)); }

    // dir is declared before store, so the folder exists when the store opens its file. Members
    // are destroyed in reverse order.
    TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
};

}  // namespace

TEST_F(BackupWindowTest, BackupSavesEveryOpenWindowFirst) {
    const QString typed = add("<p>before</p>", 1);
    const QString recoloured = add("<p>second</p>", 1);
    start();
    ASSERT_EQ(manager->windows().size(), 2u);
    Note* a = manager->window_of(typed);
    Note* b = manager->window_of(recoloured);
    ASSERT_TRUE(a && b);
    // The typed words are not yet saved when backup runs, so finding them in the file shows that
    // backup saves open windows first.
    QTest::keyClicks(a->editor, "unsaved words");  // still waiting for its save timer
    b->set_color("Purple", false);

    // The save dialog answers with this path.
    dialogs.files = {path("out.json")};
    manager->backup();

    // Two dialogs: the save-file dialog, then the information message.
    ASSERT_EQ(dialogs.shown.size(), 2u);
    const auto& ask = dialogs.shown[0];
    EXPECT_EQ(ask.kind, "save_file");
    EXPECT_EQ(ask.title, "Back up saved notes");
    EXPECT_EQ(ask.proposed, "quillbox-backup.json");
    EXPECT_EQ(ask.filter, "JSON (*.json)");
    EXPECT_EQ(ask.parent, manager.get());
    EXPECT_EQ(dialogs.shown[1].icon, Dialogs::Icon::Information);
    EXPECT_EQ(dialogs.messages(), QStringList({"Backup complete: All saved notes have been backed up."}));

    // Notes are keyed by id, so the checks do not depend on their order in the file.
    const auto doc = nlohmann::json::parse(slurp(dir.file("out.json")));
    std::map<std::string, nlohmann::json> notes;
    for (const auto& n : doc.at("notes")) notes[n.at("id").get<std::string>()] = n;
    ASSERT_EQ(notes.size(), 2u);
    const auto& na = notes[typed.toStdString()];
    const auto& nb = notes[recoloured.toStdString()];
    EXPECT_NE(na.at("html").get<std::string>().find("unsaved words"), std::string::npos);
    EXPECT_EQ(nb.at("color"), "Purple");
    // Every window's placement is written, not only that of the edited one.
    EXPECT_EQ(na.at("geometry"), a->saveGeometry().toBase64().toStdString());
    EXPECT_EQ(nb.at("geometry"), b->saveGeometry().toBase64().toStdString());
}

// The folder does not exist, so QSaveFile cannot open. The message must carry its exact error
// text, and no folder may be created.
TEST_F(BackupWindowTest, BackupFailureShowsTheSaveFileText) {
    start();
    const QString target = path("no-such-folder/out.json");
    QSaveFile probe(target);
    ASSERT_FALSE(probe.open(QIODevice::WriteOnly));
    dialogs.files = {target};
    manager->backup();
    EXPECT_EQ(dialogs.messages(), QStringList({"Backup failed: " + probe.errorString()}));
    EXPECT_EQ(dialogs.shown.back().icon, Dialogs::Icon::Critical);
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-folder")));
}

// The only note is closed, so no window opens. Each case must leave the notes unchanged, and no
// .json file but the input may appear.
TEST_F(BackupWindowTest, CancelOrNoDoesNothing) {
    add("<p>kept</p>", 0);
    put(dir.file("in.json"), R"([{"html": "x", "color": "Blue", "opened": 1}])");
    struct Case {
        const char* label;
        std::function<void(Manager&)> command;
        QStringList files;
        QStringList asked;
    };
    // Each case sets the paths the file dialog returns; an empty list stands for a cancelled
    // dialog, and questions = {false} answers No.
    const Case cases[] = {
        {"backup, save dialog cancelled", &Manager::backup, {}, {"save_file"}},
        {"restore, open dialog cancelled", &Manager::restore, {}, {"open_file"}},
        {"restore, question answered No", &Manager::restore, {path("in.json")}, {"open_file", "question"}},
    };
    start();
    const auto before = ids();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dialogs.shown.clear();
        dialogs.files.assign(c.files.begin(), c.files.end());
        dialogs.questions = {false};
        c.command(*manager);
        EXPECT_EQ(kinds(dialogs), c.asked);
        EXPECT_EQ(ids(), before);
        EXPECT_TRUE(manager->windows().empty());
    }
    std::set<std::string> json_files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".json") json_files.insert(entry.path().filename().string());
    EXPECT_EQ(json_files, std::set<std::string>({"in.json"}));

    // After the loop, shown holds the last case's dialogs, so these check the restore's open
    // dialog and its question.
    const auto& ask = dialogs.shown[0];
    EXPECT_EQ(ask.title, "Restore notes from backup");
    EXPECT_EQ(ask.proposed, "");
    EXPECT_EQ(ask.filter, "JSON (*.json)");
    EXPECT_EQ(ask.parent, manager.get());
    const auto& question = dialogs.shown[1];
    EXPECT_EQ(question.title, "Restore backup?");
    EXPECT_EQ(question.text, "Add the backed-up notes as new copies? Your existing notes will be kept.");
    // The question must default to No.
    EXPECT_FALSE(question.default_yes);
    EXPECT_EQ(question.parent, manager.get());
}

// Cases run in turn on one manager, so counts are compared with the state just before each case.
TEST_F(BackupWindowTest, RestoreReportsAndOpensRestoredNotes) {
    // The expected text of the missing-file case is QFile's own error for that path.
    QFile probe(path("missing.json"));
    ASSERT_FALSE(probe.open(QIODevice::ReadOnly));
    struct Case {
        const char* label;
        const char* file;
        std::string bytes;  // written to file unless empty
        QString message;
        Dialogs::Icon icon;
        int added;
        int opened;
    };
    // A bad second note stops the whole restore, so nothing is added although the first note was
    // valid. Windows open only for restored notes with opened 1.
    const Case cases[] = {
        {"three notes, two were open", "three.json",
         R"({"format": "quillbox", "version": 1, "notes": [)"
         R"({"html": "<p>one</p>", "color": "Green", "opened": 1},)"
         R"({"html": "<p>two</p>", "color": "Pink", "opened": 0, "pinned": 1},)"
         R"({"html": "<p>three</p>", "color": "Blue", "opened": 1}]})",
         "Restore complete: Restored 3 notes.", Dialogs::Icon::Information, 3, 2},
        {"empty list", "empty.json", R"({"format": "quillbox", "version": 1, "notes": []})",
         "Restore complete: Restored 0 notes.", Dialogs::Icon::Information, 0, 0},
        {"one note", "one.json", R"([{"html": "", "color": "Grey"}])", "Restore complete: Restored 1 notes.",
         Dialogs::Icon::Information, 1, 0},
        {"a bad note after a good one", "bad.json",
         R"([{"html": "", "color": "Grey", "opened": 1}, {"html": "", "color": "grey", "opened": 1}])",
         "Restore failed: Invalid note colour in backup", Dialogs::Icon::Critical, 0, 0},
        {"missing file", "missing.json", "", "Restore failed: " + probe.errorString(), Dialogs::Icon::Critical, 0,
         0},
    };
    add("<p>mine</p>", 0);
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty bytes field writes no file, which gives the missing-file case.
        if (!c.bytes.empty()) put(dir.file(c.file), c.bytes);
        const auto before = ids();
        const auto windows_before = manager->windows().size();
        dialogs.shown.clear();
        dialogs.files = {path(c.file)};
        // The question is answered Yes.
        dialogs.questions = {true};
        manager->restore();

        EXPECT_EQ(dialogs.messages(), QStringList({c.message}));
        EXPECT_EQ(dialogs.shown.back().icon, c.icon);
        const auto after = ids();
        ASSERT_EQ(after.size(), before.size() + c.added);
        // The list window must show exactly the notes in the store.
        EXPECT_EQ(listed(), after);
        EXPECT_EQ(manager->windows().size(), windows_before + c.opened);
        // The new windows are those of the restored notes that were open, and they are shown.
        for (const auto& [id, window] : manager->windows()) {
            // Every window, earlier ones included, belongs to a stored note marked open.
            ASSERT_TRUE(window);
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(after.contains(id));
            EXPECT_EQ(store.row(id)->opened, 1);
        }
    }
}
