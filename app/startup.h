#pragma once
// Start-up of the desktop program: identity, notes data folder, sign-in mode,
// single-instance lock, and the two time conversions the windows use.

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace qb {

class Store;

// The option of the sign-in mode.
inline constexpr const char* START_SERVER = "--start-server";
// Prints the project's version on standard output and exits with 0, before anything else.
inline constexpr const char* VERSION_OPTION = "--version";
// How long the program's end waits for a search or sync still under way on a worker.
inline constexpr std::chrono::milliseconds EXIT_WAIT{1000};
// The window icon, relative to the folder of the executable.
inline constexpr const char* ICON_FILE = "assets/quillbox-256.png";

// Runs the list window on the open store until the event loop ends; returns its code.
// main() passes one that builds `Manager`; tests pass their own.
using RunWindow = std::function<int(Store&)>;

// The whole program: prints the version when asked, chooses the platform (window_system.h),
// creates the application object, sets the identity and runs the sign-in mode or an
// interactive start. Returns the process exit code.
int run(int argc, char** argv, const RunWindow& window);

// Whether "--start-server" stands, spelled exactly so, among the arguments after the program's name.
bool start_server_option(int argc, char** argv);
// The same for "--version".
bool version_option(int argc, char** argv);

// The application identity in this order: icon, the data-folder names, the notes data
// folder is asked for, then the shown names. Returns the notes data folder. Needs the
// application object. icon defaults to ICON_FILE beside the executable; a missing or
// unreadable image leaves Qt's default icon.
QString set_identity(const QString& icon = QString());

// Takes the rights of group and others from the notes data folder and the folder above it named
// after the program (LocalQuillbox), where they exist: an older Quillbox made them readable by
// every local user. Never a folder above those two, nor the home folder; a refusal is ignored.
void keep_notes_private(const QString& folder);

// The notes database in the notes data folder.
QString notes_db_path(const QString& folder);

// Sign-in mode: opens the store, reads host_server, closes, launches the hosted server when it
// is "1". 0 on success, 1 on any operating-system or database error; shows nothing.
int sign_in_mode(const QString& notes_db);

// Interactive start on an application object that exists: lock, store, window.
// 0 with "Quillbox is already running." when another copy holds the lock; 1 with the
// "Cannot open notes" box when the store cannot be opened; otherwise window's code.
int interactive(const QString& folder, const QString& notes_db, const RunWindow& window);

// Starts this computer's sync server on the "sync-server" folder beside the given notes
// database, unless it runs already; returns without waiting for it to answer. Lets the
// errors of hosting's launch through.
void launch_hosted_server(const QString& notes_db);

// A held lock on "notes.lock" in folder (made with missing parents, new folders readable by this
// user alone), or nothing when another
// process holds it. Throws OsError when the folder cannot be made or the lock file cannot be
// written for any other reason.
std::unique_ptr<QLockFile> single_instance_lock(const QString& folder);

// Stored UTC timestamp text ("yyyy-MM-dd HH:mm:ss") to local display text ("yyyy-MM-dd HH:mm");
// any other text comes back unchanged.
QString local_time(const QString& stamp);

// The current moment as UTC timestamp text, as SQLite's CURRENT_TIMESTAMP writes it.
QString utc_now();

}  // namespace qb
