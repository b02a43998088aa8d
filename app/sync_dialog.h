#pragma once
// The Sync dialog: the one place where sync is turned on and off. While sync is off it
// finds servers, pairs with one or makes this computer the server; while sync is on it
// shows the connection and offers to sync now, add a computer or leave sync.

#include <QDialog>
#include <QPointer>
#include <QObject>
#include <QString>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "background.h"
#include "discovery.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QListWidget;
class QListWidgetItem;

namespace qb {

class Manager;

// The port a server listens on unless told otherwise; an address typed without one gets it.
inline constexpr int DEFAULT_PORT = 8765;

// A typed server address split into host and port text.
struct Address {
    QString host;  // empty: nothing usable was typed
    QString port;  // the digits as typed (leading zeros kept), or DEFAULT_PORT
    bool operator==(const Address&) const = default;
};

// Splits at the last colon, after trimming blanks at both ends. Without a colon, or with
// nothing before the last one, the text after it is the host. A port that is not a run of
// ASCII digits becomes DEFAULT_PORT.
Address split_address(const QString& typed);

// Searches for servers on a worker thread, one per start(). The worker touches nothing of the
// Finder: its result is handed over only while the Finder still exists, and a result that
// arrives later is dropped.
class Finder : public QObject {
    Q_OBJECT

public:
    using Search = std::function<std::vector<sync::FoundServer>()>;
    // search defaults to discover() with its usual wait.
    explicit Finder(Search search = {});
    ~Finder() override;

    void start();

signals:
    // On the Finder's thread (the GUI thread), an empty list included.
    void found(const std::vector<qb::sync::FoundServer>& servers);

private:
    Background background_;
    Search search_;
};

class SyncDialog;
class SyncSession;

// The view while sync is off: finds servers, pairs with one, or makes this computer the server.
class PairingView : public QObject {
    Q_OBJECT

public:
    PairingView(SyncDialog& dialog, Finder::Search search);

    QListWidget* servers = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* code = nullptr;
    Finder finder;

    // The code as it will be sent: six ASCII digits once trimmed, or nothing, since any other
    // code only spends one of the server's few attempts.
    static std::optional<QString> usable_code(const QString& typed);

public slots:
    void find();
    void show_found(const std::vector<qb::sync::FoundServer>& found);
    void server_chosen(QListWidgetItem* current);
    void connect_to_server();
    void host();

private:
    // Connect is offered only with an address and a code that can be right.
    void update_connect();

    SyncDialog& dialog_;
    SyncSession& session_;
    QPushButton* connect_button_ = nullptr;
    // The address a search result put into the field: a search may replace that, never what
    // the user typed.
    QString filled_;
};

// The view while sync is on: shows the connection, syncs now, makes a code, leaves sync.
class ConnectedView : public QObject {
    Q_OBJECT

public:
    explicit ConnectedView(SyncDialog& dialog);

public slots:
    void sync_now();
    void add_computer();
    void stop_hosting();
    void leave();

private:
    // Nothing to press twice: Sync now waits while a run is under way.
    void update_buttons();

    SyncDialog& dialog_;
    SyncSession& session_;
    QPushButton* now_ = nullptr;
};

class SyncDialog : public QDialog {
    Q_OBJECT

public:
    // The view is chosen once, here: connected when sync is on, pairing otherwise.
    // search replaces discovery for the Finder of the pairing view.
    explicit SyncDialog(Manager& manager, Finder::Search search = {});
    ~SyncDialog() override;

    Manager& manager;
    SyncSession& session;

    // Exactly one of the two is there.
    PairingView* pairing() const { return pairing_; }
    ConnectedView* connected() const { return connected_; }

    // While the session works for the dialog: the wait cursor is up, a line says what is being
    // done, and the dialog takes no input but closing. Ended by done_waiting, before any message
    // box, or by closing.
    void wait(const QString& doing);
    void done_waiting();
    bool waiting() const { return waiting_; }

private:
    PairingView* pairing_ = nullptr;
    ConnectedView* connected_ = nullptr;
    bool waiting_ = false;
    std::vector<QPointer<QWidget>> disabled_;
    QLabel* doing_ = nullptr;
};

}  // namespace qb
