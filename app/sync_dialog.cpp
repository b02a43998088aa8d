#include "sync_dialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>
#include <thread>

#include "client.h"
#include "autostart.h"
#include "dialogs.h"
#include "hosting.h"
#include "manager.h"
#include "startup.h"
#include "store.h"

namespace qb {

namespace {

const QString LOOKING = QStringLiteral("Looking for sync servers…");
const QString NONE_FOUND = QStringLiteral("None found. Type the server address below.");

QString text_of(const std::string& s) { return QString::fromStdString(s); }

bool all_digits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;  // ASCII only: other scripts' digits are no port
    return true;
}

}  // namespace

// The application-wide wait cursor, set for the life of a blocking step. restore() ends it
// early: before any message box and before anything is stored.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { restore(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
    void restore() {
        if (!on_) return;
        on_ = false;
        QApplication::restoreOverrideCursor();
    }

private:
    bool on_ = true;
};

namespace {

// A push button whose accessible name is its text, so assistive technology reads what is shown.
QPushButton* button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    return b;
}

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

Address split_address(const QString& typed) {
    const QString text = typed.trimmed();
    const qsizetype colon = text.lastIndexOf(u':');
    Address a;
    if (colon > 0) {
        a.host = text.left(colon);
        a.port = text.mid(colon + 1);
    } else {
        a.host = text.mid(colon + 1);  // the whole text when there is no colon
    }
    if (!all_digits(a.port)) a.port = QString::number(DEFAULT_PORT);
    return a;
}

// What a search worker shares with its Finder: the Finder while it exists. The lock makes
// "is the Finder still there" and "post the result to it" one step that the Finder's
// destructor cannot cut in two; a result posted just before the Finder goes is removed
// with the Finder's pending events.
struct Finder::Inbox {
    std::mutex mutex;
    Finder* finder = nullptr;
};

Finder::Finder(Search search) : inbox_(std::make_shared<Inbox>()), search_(std::move(search)) {
    if (!search_) search_ = [] { return sync::discover(); };
    inbox_->finder = this;
}

Finder::~Finder() {
    std::lock_guard lock(inbox_->mutex);
    inbox_->finder = nullptr;
}

void Finder::start() {
    auto deliver = [](const std::shared_ptr<Inbox>& inbox, std::vector<sync::FoundServer> servers) {
        std::lock_guard lock(inbox->mutex);
        Finder* finder = inbox->finder;
        if (!finder) return;  // the dialog is gone: nobody wants the result
        QMetaObject::invokeMethod(
            finder, [finder, servers = std::move(servers)] { emit finder->found(servers); }, Qt::QueuedConnection);
    };
    try {
        std::thread([inbox = inbox_, search = search_, deliver] {
            std::vector<sync::FoundServer> servers;
            try {
                servers = search();
            } catch (...) {
                // discover() never fails; whatever else went wrong counts as nothing found.
            }
            deliver(inbox, std::move(servers));
        }).detach();
    } catch (const std::system_error&) {
        deliver(inbox_, {});  // no thread to be had: report an empty search
    }
}

SyncDialog::SyncDialog(Manager& manager_, Finder::Search search)
    : QDialog(&manager_), manager(manager_), store(manager_.store) {
    setWindowTitle(QStringLiteral("Sync"));
    setMinimumWidth(440);
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    new QVBoxLayout(this);
    if (store.sync_enabled()) {
        connected_view();
    } else {
        finder = std::make_unique<Finder>(std::move(search));
        pairing_view();
    }
}

SyncDialog::~SyncDialog() = default;

void SyncDialog::connected_view() {
    auto* box = static_cast<QVBoxLayout*>(layout());
    auto* form = new QFormLayout;
    const QString host = store.setting(QStringLiteral("host"), QString()).value();
    const QString port = store.setting(QStringLiteral("port"), QString()).value();
    const QString fingerprint = store.setting(QStringLiteral("fingerprint"), QString()).value();
    const QString last_sync = store.setting(QStringLiteral("last_sync"), QString()).value();

    form->addRow(QStringLiteral("Server:"), new QLabel(host + u':' + port, this));
    form->addRow(QStringLiteral("Server ID:"), new QLabel(text_of(sync::short_id(fingerprint.toStdString())), this));
    form->addRow(QStringLiteral("Last sync:"),
                 new QLabel(last_sync.isEmpty() ? QStringLiteral("Not yet") : local_time(last_sync), this));
    const bool hosts = manager.hosting();
    if (hosts)
        form->addRow(QStringLiteral("Role:"),
                     wrapped(QStringLiteral("This computer is the sync server. It keeps running when Quillbox is "
                                            "closed, and starts when you sign in."),
                             this));
    if (manager.sync_problem) form->addRow(QStringLiteral("Problem:"), wrapped(*manager.sync_problem, this));
    box->addLayout(form);

    auto* row = new QHBoxLayout;
    auto* now = button(QStringLiteral("Sync now"), this);
    QObject::connect(now, &QPushButton::clicked, this, &SyncDialog::sync_now);
    row->addWidget(now);
    auto* add = button(QStringLiteral("Add another computer…"), this);
    QObject::connect(add, &QPushButton::clicked, this, &SyncDialog::add_computer);
    row->addWidget(add);
    if (hosts) {
        auto* stop = button(QStringLiteral("Stop being the sync server…"), this);
        QObject::connect(stop, &QPushButton::clicked, this, &SyncDialog::stop_hosting);
        row->addWidget(stop);
    } else {
        auto* leave = button(QStringLiteral("Disconnect…"), this);
        QObject::connect(leave, &QPushButton::clicked, this, &SyncDialog::disconnect);
        row->addWidget(leave);
    }
    auto* close = button(QStringLiteral("Close"), this);
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    box->addLayout(row);
}

void SyncDialog::pairing_view() {
    auto* box = static_cast<QVBoxLayout*>(layout());
    box->addWidget(wrapped(QStringLiteral("Sync keeps your notes the same on every computer at home. It needs a "
                                          "Quillbox sync server on your network. Your notes go only to that server."),
                           this));
    auto* find_button = button(QStringLiteral("Find sync servers"), this);
    QObject::connect(find_button, &QPushButton::clicked, this, &SyncDialog::find);
    box->addWidget(find_button);

    servers = new QListWidget(this);
    servers->setMaximumHeight(90);
    // A list has no text of its own; it is named after what it lists.
    servers->setAccessibleName(QStringLiteral("Sync servers"));
    QObject::connect(servers, &QListWidget::currentItemChanged, this, &SyncDialog::server_chosen);
    box->addWidget(servers);

    auto* form = new QFormLayout;
    const QString server_label = QStringLiteral("Server:");
    address = new QLineEdit(this);
    address->setPlaceholderText(QStringLiteral("server name or address, port %1").arg(DEFAULT_PORT));
    address->setAccessibleName(server_label);
    form->addRow(server_label, address);
    const QString code_label = QStringLiteral("Pairing code:");
    code = new QLineEdit(this);
    code->setPlaceholderText(QStringLiteral("6 digits"));
    code->setMaxLength(6);
    code->setAccessibleName(code_label);
    form->addRow(code_label, code);
    box->addLayout(form);

    box->addWidget(wrapped(QStringLiteral("Get a pairing code from a computer that already syncs (Sync… > Add "
                                          "another computer), or on the server with: quillbox-server pair"),
                           this));
    box->addWidget(wrapped(QStringLiteral("No sync server yet? Make this computer the server. Choose one that is "
                                          "usually on: your other computers sync through it while it is running."),
                           this));

    auto* row = new QHBoxLayout;
    auto* host_button = button(QStringLiteral("Use this computer as the sync server…"), this);
    QObject::connect(host_button, &QPushButton::clicked, this, &SyncDialog::host);
    row->addWidget(host_button);
    row->addStretch();
    auto* connect_button = button(QStringLiteral("Connect"), this);
    connect_button->setDefault(true);  // Enter in the code field connects
    QObject::connect(connect_button, &QPushButton::clicked, this, &SyncDialog::connect);
    row->addWidget(connect_button);
    auto* cancel = button(QStringLiteral("Cancel"), this);
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    box->addLayout(row);

    QObject::connect(finder.get(), &Finder::found, this, &SyncDialog::show_found);
    find();
}

void SyncDialog::find() {
    servers->clear();
    servers->addItem(LOOKING);
    finder->start();
}

void SyncDialog::show_found(const std::vector<sync::FoundServer>& found) {
    servers->clear();
    for (const sync::FoundServer& s : found) {
        const QString where = text_of(s.host) + u':' + QString::number(s.port);
        auto* item = new QListWidgetItem(
            QStringLiteral("%1 (%2)  Server ID %3").arg(text_of(s.name), where, text_of(s.id)), servers);
        item->setData(Qt::UserRole, where);
    }
    if (found.empty())
        servers->addItem(NONE_FOUND);
    else
        servers->setCurrentRow(0);
}

void SyncDialog::server_chosen(QListWidgetItem* current) {
    if (!current) return;
    const QVariant where = current->data(Qt::UserRole);
    if (where.isValid()) address->setText(where.toString());
}

void SyncDialog::connect() {
    const Address a = split_address(address->text());
    if (a.host.isEmpty()) {
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Sync"),
                          QStringLiteral("Choose a server or type its address."));
        return;
    }
    const std::string port = a.port.toStdString();
    WaitCursor wait;
    std::optional<sync::Client> client;
    try {
        client.emplace(a.host.toStdString(), std::string_view(port));
        client->info();
        client->pair(code->text().toStdString(), sync::this_computer());
    } catch (const sync::SyncError& e) {
        wait.restore();
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Could not connect"),
                          QString::fromUtf8(e.what()));
        return;
    }
    wait.restore();
    const QString fingerprint = text_of(client->fingerprint().value_or(""));
    try {
        store.start_sync(a.host, a.port, fingerprint, text_of(client->device().value_or("")),
                         text_of(client->key().value_or("")));
    } catch (const DatabaseError& e) {
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Could not connect"),
                          QString::fromUtf8(e.what()));
        return;
    }
    manager.sync_problem.reset();
    manager.sync_now();
    dialogs().message(this, Dialogs::Icon::Information, QStringLiteral("Sync is on"),
                      QStringLiteral("This computer now syncs with %1. Server ID %2.\n"
                                     "Your notes here are being sent to the server, and notes from your other "
                                     "computers will appear in the notes list.")
                          .arg(a.host, text_of(sync::short_id(fingerprint.toStdString()))));
    accept();
}

void SyncDialog::host() {
    if (!dialogs().question(this, QStringLiteral("Use this computer as the sync server?"),
                            QStringLiteral("This computer will run the sync server in the background. It keeps "
                                           "running when Quillbox is closed and starts when you sign in. Your other "
                                           "computers on this network can then sync through it.\n\n"
                                           "If a firewall runs on this computer, allow Quillbox sync server (port %1) "
                                           "on your home network.")
                                .arg(hosting::PORT),
                            true))
        return;
    const std::filesystem::path folder = server_folder_path();
    WaitCursor wait;
    std::optional<sync::Client> client;
    std::uint16_t port = 0;
    try {
        port = hosting::start(folder);
        client.emplace("127.0.0.1", static_cast<int>(port));
        const std::string pairing_code = hosting::new_code(folder);
        client->pair(pairing_code, sync::this_computer());
    } catch (const hosting::StartError& e) {
        return failed_to_host(wait, e);
    } catch (const hosting::OsError& e) {
        return failed_to_host(wait, e);
    } catch (const DatabaseError& e) {
        return failed_to_host(wait, e);
    } catch (const sync::SyncError& e) {
        return failed_to_host(wait, e);
    }
    wait.restore();

    std::optional<QString> autostart_failure;
    try {
        hosting::set_autostart(true);
    } catch (const hosting::OsError& e) {
        autostart_failure = QString::fromUtf8(e.what());
    }
    const QString fingerprint = text_of(client->fingerprint().value_or(""));
    try {
        store.start_sync(QStringLiteral("127.0.0.1"), QString::number(port), fingerprint,
                         text_of(client->device().value_or("")), text_of(client->key().value_or("")));
        store.set_settings({{QStringLiteral("host_server"), QStringLiteral("1")}});
    } catch (const DatabaseError& e) {
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Could not start the sync server"),
                          QString::fromUtf8(e.what()));
        return;
    }
    manager.sync_problem.reset();
    manager.sync_now();
    manager.show_status();
    QString text = QStringLiteral("Server ID %1.\n\nTo add another computer: here, choose Sync… > Add another "
                                  "computer to get a code. On the other computer, open Quillbox, choose Sync…, pick "
                                  "this computer from the list and enter the code.")
                       .arg(text_of(sync::short_id(fingerprint.toStdString())));
    if (autostart_failure)
        text += QStringLiteral("\n\nIt could not be set to start when you sign in (%1); Quillbox starts it instead.")
                    .arg(*autostart_failure);
    dialogs().message(this, Dialogs::Icon::Information, QStringLiteral("This computer is the sync server"), text);
    accept();
}

void SyncDialog::failed_to_host(WaitCursor& wait, const std::exception& error) {
    wait.restore();
    dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Could not start the sync server"),
                      QString::fromUtf8(error.what()));
}

std::filesystem::path SyncDialog::server_folder_path() {
    return std::filesystem::path(manager.server_folder().toStdU16String());
}

void SyncDialog::sync_now() {
    manager.sync_now();
    accept();
}

void SyncDialog::add_computer() {
    WaitCursor wait;
    QString given_code;
    long long minutes = 0;
    try {
        nlohmann::json answer = manager.client().new_code();
        const auto c = answer.find("code");
        const auto e = answer.find("expires_in");
        // The server always sends both; anything else is an answer we cannot read, not a crash.
        if (c == answer.end() || !c->is_string() || e == answer.end() || !e->is_number_integer() ||
            e->get<long long>() < 0)
            throw sync::SyncError(sync::NOT_UNDERSTOOD);
        given_code = text_of(c->get<std::string>());
        minutes = e->get<long long>() / 60;
    } catch (const sync::SyncError& e) {
        wait.restore();
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Sync"), QString::fromUtf8(e.what()));
        return;
    }
    wait.restore();
    dialogs().message(this, Dialogs::Icon::Information, QStringLiteral("Add another computer"),
                      QStringLiteral("On the other computer, open Quillbox, choose Sync… and enter this code:\n\n"
                                     "%1\n\nIt works once, for %2 minutes.")
                          .arg(given_code)
                          .arg(minutes));
}

void SyncDialog::stop_hosting() {
    if (!dialogs().question(this, QStringLiteral("Stop being the sync server?"),
                            QStringLiteral("Stop the sync server on this computer? Your other computers stop syncing "
                                           "until they are paired with another sync server. Notes stay on every "
                                           "computer."),
                            false))
        return;
    // Whether a server was running does not matter: either way none runs afterwards.
    hosting::stop(server_folder_path());
    try {
        hosting::set_autostart(false);
    } catch (const hosting::OsError&) {
        // A sign-in entry left behind launches nothing once host_server is gone.
    }
    try {
        store.stop_sync();
        store.set_settings({{QStringLiteral("host_server"), std::nullopt}});
    } catch (const DatabaseError& e) {
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Sync"), QString::fromUtf8(e.what()));
        return;
    }
    manager.sync_problem.reset();
    manager.show_status();
    accept();
}

void SyncDialog::disconnect() {
    if (!dialogs().question(this, QStringLiteral("Stop syncing?"),
                            QStringLiteral("Stop syncing this computer? Your notes stay here and on the server."),
                            false))
        return;
    try {
        store.stop_sync();
    } catch (const DatabaseError& e) {
        dialogs().message(this, Dialogs::Icon::Warning, QStringLiteral("Sync"), QString::fromUtf8(e.what()));
        return;
    }
    manager.sync_problem.reset();
    accept();
}

}  // namespace qb
