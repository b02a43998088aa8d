#include "startup.h"

#include <cstdio>
#include <cstdlib>

#include "background.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimeZone>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "dialogs.h"
#include "hosting.h"
#include "private_files.h"
#include "window_system.h"
#include "store.h"
#include "version.h"

namespace qb {

namespace {

bool has_option(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

bool start_server_option(int argc, char** argv) { return has_option(argc, argv, START_SERVER); }

bool version_option(int argc, char** argv) { return has_option(argc, argv, VERSION_OPTION); }

QString set_identity(const QString& icon) {
    // 1. The window icon; a missing or unreadable image is no error.
    QString file = icon.isEmpty() ? QCoreApplication::applicationDirPath() + "/" + ICON_FILE : icon;
    QPixmap image;
    if (image.load(file)) QApplication::setWindowIcon(QIcon(image));
    // 2. The names that make the data folder.
    QCoreApplication::setApplicationName("Local Quillbox");
    QCoreApplication::setOrganizationName("LocalQuillbox");
    // 3. The notes data folder, asked for now and never again.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // 4. The names shown from here on.
    QCoreApplication::setApplicationName("Quillbox");
    QGuiApplication::setApplicationDisplayName("Quillbox");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(PROJECT_VERSION));
    return folder;
}

QString notes_db_path(const QString& folder) { return QDir(folder).filePath("notes.sqlite3"); }

void launch_hosted_server(const QString& notes_db) {
    hosting::launch(hosting::data_folder(std::filesystem::path(notes_db.toStdU16String())));
}

int sign_in_mode(const QString& notes_db) {
    try {
        bool hosting = false;
        {
            Store store(notes_db);
            hosting = store.setting("host_server") == QStringLiteral("1");
            store.close();
        }
        if (hosting) launch_hosted_server(notes_db);
        return 0;
    } catch (const std::exception&) {
        // Operating-system and database errors alike: no message in this mode.
        return 1;
    }
}

int interactive(const QString& folder, const QString& notes_db, const RunWindow& window) {
    std::unique_ptr<QLockFile> lock;
    std::optional<Store> store;
    try {
        lock = single_instance_lock(folder);
        if (!lock) {
            dialogs().message(nullptr, Dialogs::Icon::Information, "Quillbox", "Quillbox is already running.");
            return 0;
        }
        store.emplace(notes_db);
    } catch (const DatabaseError& e) {
        dialogs().message(nullptr, Dialogs::Icon::Critical, "Cannot open notes", QString::fromUtf8(e.what()));
        return 1;
    } catch (const OsError& e) {
        dialogs().message(nullptr, Dialogs::Icon::Critical, "Cannot open notes", QString::fromUtf8(e.what()));
        return 1;
    }
    int code = window(*store);
    store->close();
    lock->unlock();
    return code;
}

void keep_notes_private(const QString& folder) {
    // Only the two folders named after the program: never a folder above them, which the user
    // or the system chose (the home folder, XDG_DATA_HOME).
    const QDir home(QDir::homePath());
    QDir dir(folder);
    for (const char* ours : {"Local Quillbox", "LocalQuillbox"}) {
        if (dir.dirName() != QLatin1String(ours) || dir == home) return;
        if (dir.exists()) {
            try {
                make_folder_private(std::filesystem::path(dir.absolutePath().toStdU16String()));
            } catch (const std::filesystem::filesystem_error&) {
                // Not this user's, or a system that refuses: the notes stay as safe as they were.
            }
        }
        if (!dir.cdUp()) return;
    }
}

int run(int argc, char** argv, const RunWindow& window) {
    if (version_option(argc, argv)) {
        std::printf("%s\n", PROJECT_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    bool sign_in = start_server_option(argc, argv);
    choose_platform();
    QApplication app(argc, argv);
    QString folder = set_identity();
    keep_notes_private(folder);
    QString notes_db = notes_db_path(folder);
    if (sign_in) return sign_in_mode(notes_db);
    const int code = interactive(folder, notes_db, window);
    // The notes database is closed by now. A search or sync still waiting on the network would
    // meet Qt, OpenSSL and the rest being torn down around it: the program then ends without
    // that tear-down, which has nothing left to save.
    if (!Background::wait_all(EXIT_WAIT)) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

std::unique_ptr<QLockFile> single_instance_lock(const QString& folder) {
    try {
        make_private_folders(std::filesystem::path(folder.toStdU16String()));
    } catch (const std::filesystem::filesystem_error&) {
        throw OsError(QString("Cannot create the folder %1").arg(folder).toStdString());
    }
    auto lock = std::make_unique<QLockFile>(QDir(folder).filePath("notes.lock"));
    // Never stale by age; a lock of a process that no longer runs is still taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(100)) return lock;
    if (lock->error() == QLockFile::LockFailedError) return nullptr;
    throw OsError(QString("Cannot write the lock file %1").arg(QDir(folder).filePath("notes.lock")).toStdString());
}

QString local_time(const QString& stamp) {
    static const QRegularExpression form("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
    if (!form.match(stamp).hasMatch()) return stamp;
    QDate date = QDate::fromString(stamp.left(10), "yyyy-MM-dd");
    QTime time = QTime::fromString(stamp.mid(11), "HH:mm:ss");
    if (!date.isValid() || !time.isValid()) return stamp;
    return QDateTime(date, time, QTimeZone::utc()).toLocalTime().toString("yyyy-MM-dd HH:mm");
}

QString utc_now() { return QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss"); }

}  // namespace qb
