/*
 * Builds the modal Sync dialog, which either pairs this computer with a sync server or manages a
 * connection that already exists. The SyncDialog constructor picks one view from
 * session.sync_enabled(): ConnectedView when sync is on, PairingView otherwise. Each view is a
 * QObject child of the dialog and adds its widgets to the dialog's single vertical layout.
 * PairingView owns a Finder, which runs the server search through Background and emits found; the
 * results fill the list and, through server_chosen, the address field. Each action that waits on
 * an asynchronous session reply calls wait first and done_waiting in its callback before any
 * message, and each such slot returns at once while the dialog is waiting.
 */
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

#include "client.h"
#include "dialogs.h"
#include "hosting.h"
#include "manager.h"
#include "startup.h"
#include "sync_session.h"

namespace qb {

namespace {

// List placeholders. They carry no Qt::UserRole data, so selecting one leaves the address field
// alone in server_chosen.
const QString LOOKING = QStringLiteral("Looking for sync servers…");
const QString NONE_FOUND = QStringLiteral("None found. Type the server address below.");

QString text_of(const std::string& s) { return QString::fromStdString(s); }

// An empty string is rejected, so an address ending in a bare colon falls back to the default
// port.
bool all_digits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;  // ASCII only: other scripts' digits are no port
    return true;
}

}  // namespace

namespace {

// A push button whose accessible name is its text, so assistive technology reads what is shown.
QPushButton* button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    return b;
}

// Word wrap lets the long explanatory sentences break across lines within the dialog.
QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

Address split_address(const QString& typed) {
    const QString text = typed.trimmed();
    // The last colon separates the port. For example, "box:9000" gives host "box" and port "9000",
    // and "box:" gives host "box" with an empty port that becomes the default.
    const qsizetype colon = text.lastIndexOf(u':');
    Address a;
    // A colon at index 0 counts as no separator. ":9000" therefore takes the else branch: the host
    // is "9000" and the port is the default. With no colon, lastIndexOf gives -1 and mid(0) keeps
    // the whole text.
    if (colon > 0) {
        a.host = text.left(colon);
        a.port = text.mid(colon + 1);
    } else {
        a.host = text.mid(colon + 1);  // the whole text when there is no colon
    }
    // "box:abc" and "box" both end with port QString::number(DEFAULT_PORT), that is "8765". Digits
    // as typed, such as "0080", are kept unchanged.
    if (!all_digits(a.port)) a.port = QString::number(DEFAULT_PORT);
    return a;
}

// An empty Search is replaced by sync::discover(), so start() always has something to call.
Finder::Finder(Search search) : search_(std::move(search)) {
    if (!search_) search_ = [] { return sync::discover(); };
}

Finder::~Finder() = default;

// The worker lambda captures a copy of search_, so the search itself reads nothing of the Finder.
// Only the completion, which captures this, emits found.
void Finder::start() {
    try {
        background_.run(
            [search = search_] {
                try {
                    return search();
                } catch (...) {
                    // discover() never fails; whatever else went wrong counts as nothing found.
                    return std::vector<sync::FoundServer>{};
                }
            },
            [this](std::vector<sync::FoundServer> servers) { emit found(servers); });
    } catch (const std::system_error&) {
        // No thread to be had: report an empty search.
        QMetaObject::invokeMethod(this, [this] { emit found({}); }, Qt::QueuedConnection);
    }
}

// The Manager is the dialog's parent. Because of WA_DeleteOnClose the dialog deletes itself when
// closed, and its view and widgets go with it.
SyncDialog::SyncDialog(Manager& manager_, Finder::Search search)
    : QDialog(&manager_), manager(manager_), session(manager_.session()) {
    setWindowTitle(QStringLiteral("Sync"));
    setMinimumWidth(440);
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    // The layout must exist before a view is built, since both views reach it through layout() and
    // cast it to QVBoxLayout.
    new QVBoxLayout(this);
    if (session.sync_enabled())
        connected_ = new ConnectedView(*this);
    else
        pairing_ = new PairingView(*this, std::move(search));
}

// Closing during a wait deletes the dialog, so the destructor pops the wait cursor that wait()
// pushed. Otherwise the cursor would stay up over the whole application.
SyncDialog::~SyncDialog() { done_waiting(); }

void SyncDialog::wait(const QString& doing) {
    // Returning early on a second call keeps the override cursor pushed exactly once, matching the
    // single restore in done_waiting.
    if (waiting_) return;
    waiting_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    doing_ = new QLabel(doing, this);
    // The text can hold a host the user typed, as in "Connecting to %1…", so it is never read as
    // markup.
    doing_->setTextFormat(Qt::PlainText);
    doing_->setEnabled(true);
    // Every control but the way out: the window's close button and Escape still close it.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w == doing_ || !w->isEnabled()) continue;
        w->setEnabled(false);
        disabled_.emplace_back(w);
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(doing_);
}

// QPointer entries turn null for widgets deleted during the wait, and those are skipped. The label
// is deleted and the cursor is restored once.
void SyncDialog::done_waiting() {
    if (!waiting_) return;
    waiting_ = false;
    for (const QPointer<QWidget>& w : disabled_)
        if (w) w->setEnabled(true);
    disabled_.clear();
    delete doing_;
    doing_ = nullptr;
    QApplication::restoreOverrideCursor();
}

// If settings() throws DatabaseError, s stays default-constructed, so the fields below show empty
// text. Last sync then shows "Not yet".
ConnectedView::ConnectedView(SyncDialog& dialog) : QObject(&dialog), dialog_(dialog), session_(dialog.session) {
    auto* box = static_cast<QVBoxLayout*>(dialog.layout());
    auto* form = new QFormLayout;
    SyncSettings s;
    try {
        s = session_.settings();
    } catch (const DatabaseError&) {
        // Shown as far as it can be read; the status line tells of the database.
    }
    form->addRow(QStringLiteral("Server:"), new QLabel(s.host + u':' + s.port, &dialog));
    form->addRow(QStringLiteral("Server ID:"),
                 new QLabel(text_of(sync::short_id(s.fingerprint.toStdString())), &dialog));
    form->addRow(QStringLiteral("Last sync:"),
                 new QLabel(s.last_sync.isEmpty() ? QStringLiteral("Not yet") : local_time(s.last_sync), &dialog));
    // The hosting state decides both the Role row and whether the view offers "Stop being the sync
    // server…" or "Disconnect…".
    const bool hosts = session_.hosting();
    if (hosts)
        form->addRow(QStringLiteral("Role:"),
                     wrapped(QStringLiteral("This computer is the sync server. It keeps running when Quillbox is "
                                            "closed, and starts when you sign in."),
                             &dialog));
    if (session_.problem()) {
        // The server's own sentences are outside input: never read as markup.
        QLabel* problem = wrapped(*session_.problem(), &dialog);
        problem->setTextFormat(Qt::PlainText);
        form->addRow(QStringLiteral("Problem:"), problem);
    }
    box->addLayout(form);

    auto* row = new QHBoxLayout;
    now_ = button(QStringLiteral("Sync now"), &dialog);
    connect(now_, &QPushButton::clicked, this, &ConnectedView::sync_now);
    row->addWidget(now_);
    auto* add = button(QStringLiteral("Add another computer…"), &dialog);
    connect(add, &QPushButton::clicked, this, &ConnectedView::add_computer);
    row->addWidget(add);
    if (hosts) {
        auto* stop = button(QStringLiteral("Stop being the sync server…"), &dialog);
        connect(stop, &QPushButton::clicked, this, &ConnectedView::stop_hosting);
        row->addWidget(stop);
    } else {
        auto* leave_button = button(QStringLiteral("Disconnect…"), &dialog);
        connect(leave_button, &QPushButton::clicked, this, &ConnectedView::leave);
        row->addWidget(leave_button);
    }
    auto* close = button(QStringLiteral("Close"), &dialog);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(close);
    box->addLayout(row);
    // Every change in the session refreshes Sync now, so the button follows a sync that starts or
    // ends while the dialog is open.
    connect(&session_, &SyncSession::changed, this, &ConnectedView::update_buttons);
    update_buttons();
}

void ConnectedView::update_buttons() {
    // While the dialog waits, the enabled state is left to wait and done_waiting, so a session
    // change cannot turn the button on in the middle of a wait. The tooltip still follows.
    if (!dialog_.waiting()) now_->setEnabled(!session_.syncing());
    now_->setToolTip(session_.syncing() ? QStringLiteral("Syncing…") : QString());
}

PairingView::PairingView(SyncDialog& dialog, Finder::Search search)
    : QObject(&dialog), finder(std::move(search)), dialog_(dialog), session_(dialog.session) {
    auto* box = static_cast<QVBoxLayout*>(dialog.layout());
    box->addWidget(wrapped(QStringLiteral("Sync keeps your notes the same on every computer at home. It needs a "
                                          "Quillbox sync server on your network. Your notes go only to that server."),
                           &dialog));
    auto* find_button = button(QStringLiteral("Find sync servers"), &dialog);
    connect(find_button, &QPushButton::clicked, this, &PairingView::find);
    box->addWidget(find_button);

    servers = new QListWidget(&dialog);
    servers->setMaximumHeight(90);
    // A list has no text of its own; it is named after what it lists.
    servers->setAccessibleName(QStringLiteral("Sync servers"));
    connect(servers, &QListWidget::currentItemChanged, this, &PairingView::server_chosen);
    box->addWidget(servers);

    auto* form = new QFormLayout;
    const QString server_label = QStringLiteral("Server:");
    address = new QLineEdit(&dialog);
    address->setPlaceholderText(QStringLiteral("server name or address, port %1").arg(DEFAULT_PORT));
    address->setAccessibleName(server_label);
    form->addRow(server_label, address);
    const QString code_label = QStringLiteral("Pairing code:");
    code = new QLineEdit(&dialog);
    code->setPlaceholderText(QStringLiteral("6 digits"));
    // At most six characters can be typed, spaces included. usable_code then checks them.
    code->setMaxLength(6);
    code->setAccessibleName(code_label);
    form->addRow(code_label, code);
    box->addLayout(form);

    box->addWidget(wrapped(QStringLiteral("Get a pairing code from a computer that already syncs (Sync… > Add "
                                          "another computer), or on the server with: quillbox-server pair"),
                           &dialog));
    box->addWidget(wrapped(QStringLiteral("No sync server yet? Make this computer the server. Choose one that is "
                                          "usually on: your other computers sync through it while it is running."),
                           &dialog));

    auto* row = new QHBoxLayout;
    auto* host_button = button(QStringLiteral("Use this computer as the sync server…"), &dialog);
    connect(host_button, &QPushButton::clicked, this, &PairingView::host);
    row->addWidget(host_button);
    row->addStretch();
    connect_button_ = button(QStringLiteral("Connect"), &dialog);
    connect_button_->setDefault(true);  // Enter in the code field connects
    connect(connect_button_, &QPushButton::clicked, this, &PairingView::connect_to_server);
    row->addWidget(connect_button_);
    auto* cancel = button(QStringLiteral("Cancel"), &dialog);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(cancel);
    box->addLayout(row);

    // Both fields re-check Connect on every edit. The first call below starts it disabled, because
    // both fields are empty.
    connect(address, &QLineEdit::textChanged, this, &PairingView::update_connect);
    connect(code, &QLineEdit::textChanged, this, &PairingView::update_connect);
    update_connect();
    // This is connected before the first find(), so the result of the search started on opening
    // reaches show_found.
    connect(&finder, &Finder::found, this, &PairingView::show_found);
    find();
}

// "  123456 " yields "123456". "12345" and "12a456" yield nothing, and digits from other scripts
// fail all_digits.
std::optional<QString> PairingView::usable_code(const QString& typed) {
    const QString trimmed = typed.trimmed();
    if (trimmed.size() != 6 || !all_digits(trimmed)) return std::nullopt;
    return trimmed;
}

void PairingView::update_connect() {
    // A field holding only blanks, or only ":", splits to an empty host, so Connect stays
    // disabled.
    connect_button_->setEnabled(!split_address(address->text()).host.isEmpty() && usable_code(code->text()));
}

void PairingView::find() {
    // The list shows LOOKING until show_found clears it. Each press starts another search, and
    // each result replaces the whole list.
    servers->clear();
    servers->addItem(LOOKING);
    finder.start();
}

void PairingView::show_found(const std::vector<sync::FoundServer>& found) {
    servers->clear();
    for (const sync::FoundServer& s : found) {
        const QString where = text_of(s.host) + u':' + QString::number(s.port);
        auto* item = new QListWidgetItem(
            QStringLiteral("%1 (%2)  Server ID %3").arg(text_of(s.name), where, text_of(s.id)), servers);
        // The "host:port" text stored here is what server_chosen copies into the address field and
        // what split_address later parses.
        item->setData(Qt::UserRole, where);
    }
    if (found.empty())
        servers->addItem(NONE_FOUND);
    else
        servers->setCurrentRow(0);
}

void PairingView::server_chosen(QListWidgetItem* current) {
    // current is null while the list is being cleared.
    if (!current) return;
    const QVariant where = current->data(Qt::UserRole);
    if (!where.isValid()) return;
    // What the user typed stays: only an empty field, or one that holds an earlier result, takes it.
    if (!address->text().trimmed().isEmpty() && address->text() != filled_) return;
    filled_ = where.toString();
    address->setText(filled_);
}

void PairingView::connect_to_server() {
    // No second pairing request starts while one is out.
    if (dialog_.waiting()) return;
    const Address a = split_address(address->text());
    if (a.host.isEmpty()) {
        dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Sync"),
                          QStringLiteral("Choose a server or type its address."));
        return;
    }
    const std::optional<QString> pairing_code = usable_code(code->text());
    // Because of update_connect this is only reached when the code is already usable, so no
    // request goes out with a malformed code.
    if (!pairing_code) return;  // Connect is not offered then; nothing is sent
    dialog_.wait(QStringLiteral("Connecting to %1…").arg(a.host));
    session_.pair(a.host, a.port, *pairing_code, this, [this](Outcome<Paired> outcome) {
        // The wait ends before any message box, whether the outcome is a failure or a success.
        dialog_.done_waiting();
        if (const auto* failure = std::get_if<QString>(&outcome)) {
            dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Could not connect"), *failure);
            return;
        }
        const Paired& paired = std::get<Paired>(outcome);
        dialogs().message(&dialog_, Dialogs::Icon::Information, QStringLiteral("Sync is on"),
                          QStringLiteral("This computer now syncs with %1. Server ID %2.\n"
                                         "Your notes here are being sent to the server, and notes from your other "
                                         "computers will appear in the notes list.")
                              .arg(paired.host, paired.server_id));
        // After a successful pairing the dialog closes. Reopening it shows ConnectedView, since
        // the view is chosen from sync_enabled().
        dialog_.accept();
    });
}

void PairingView::host() {
    if (dialog_.waiting()) return;
    if (!dialogs().question(&dialog_, QStringLiteral("Use this computer as the sync server?"),
                            QStringLiteral("This computer will run the sync server in the background. It keeps "
                                           "running when Quillbox is closed and starts when you sign in. Your other "
                                           "computers on this network can then sync through it.\n\n"
                                           "If a firewall runs on this computer, allow Quillbox sync server (port %1) "
                                           "on your home network.")
                                .arg(hosting::PORT),
                            true))
        return;
    dialog_.wait(QStringLiteral("Starting the sync server on this computer…"));
    session_.host(this, [this](Outcome<Hosted> outcome) {
        dialog_.done_waiting();
        if (const auto* failure = std::get_if<QString>(&outcome)) {
            dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Could not start the sync server"),
                              *failure);
            return;
        }
        const Hosted& hosted = std::get<Hosted>(outcome);
        QString text = QStringLiteral("Server ID %1.\n\nTo add another computer: here, choose Sync… > Add another "
                                      "computer to get a code. On the other computer, open Quillbox, choose Sync…, "
                                      "pick this computer from the list and enter the code.")
                           .arg(hosted.server_id);
        // The autostart failure is only a note: hosting still counts as a success and the dialog
        // still closes.
        if (hosted.autostart_failure)
            text += QStringLiteral("\n\nIt could not be set to start when you sign in (%1); Quillbox starts it "
                                   "instead.")
                        .arg(*hosted.autostart_failure);
        dialogs().message(&dialog_, Dialogs::Icon::Information, QStringLiteral("This computer is the sync server"),
                          text);
        dialog_.accept();
    });
}

void ConnectedView::sync_now() {
    if (dialog_.waiting()) return;
    // A sync run needs no reply here, so there is no wait: the run is requested and the dialog
    // closes.
    session_.sync_now();
    dialog_.accept();
}

void ConnectedView::add_computer() {
    if (dialog_.waiting()) return;
    dialog_.wait(QStringLiteral("Asking the sync server for a code…"));
    session_.new_code(this, [this](Outcome<NewCode> outcome) {
        dialog_.done_waiting();
        if (const auto* failure = std::get_if<QString>(&outcome)) {
            dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Sync"), *failure);
            return;
        }
        const NewCode& given = std::get<NewCode>(outcome);
        // The message shows the code and how many minutes it stays valid, both taken from the
        // server's reply.
        dialogs().message(&dialog_, Dialogs::Icon::Information, QStringLiteral("Add another computer"),
                          QStringLiteral("On the other computer, open Quillbox, choose Sync… and enter this code:\n\n"
                                         "%1\n\nIt works once, for %2 minutes.")
                              .arg(given.code)
                              .arg(given.minutes));
    });
}

void ConnectedView::stop_hosting() {
    if (dialog_.waiting()) return;
    // Nothing is sent unless the user confirms in the question box.
    if (!dialogs().question(&dialog_, QStringLiteral("Stop being the sync server?"),
                            QStringLiteral("Stop the sync server on this computer? Your other computers stop syncing "
                                           "until they are paired with another sync server. Notes stay on every "
                                           "computer."),
                            false))
        return;
    dialog_.wait(QStringLiteral("Stopping the sync server…"));
    session_.stop_hosting(this, [this](Outcome<std::monostate> outcome) {
        dialog_.done_waiting();
        if (const auto* failure = std::get_if<QString>(&outcome)) {
            dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Sync"), *failure);
            return;
        }
        dialog_.accept();
    });
}

void ConnectedView::leave() {
    if (dialog_.waiting()) return;
    if (!dialogs().question(&dialog_, QStringLiteral("Stop syncing?"),
                            QStringLiteral("Stop syncing this computer? Your notes stay here and on the server."),
                            false))
        return;
    // Disconnecting is synchronous: an empty optional means success, so the wait state is not
    // used.
    if (const auto failure = session_.disconnect_sync()) {
        dialogs().message(&dialog_, Dialogs::Icon::Warning, QStringLiteral("Sync"), *failure);
        return;
    }
    dialog_.accept();
}

}  // namespace qb
