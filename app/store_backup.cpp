// Backup and restore of all notes through one JSON file.
#include "store_backup.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <cstdint>
#include <string>

#include "utf8.h"

namespace qb {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

[[noreturn]] void not_json(const std::string& description) {
    throw InvalidValue("The backup file is not valid JSON: " + description);
}

// The reader's description without its internal "[json.exception...] " tag.
std::string description(const json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// A JSON number equal to value. Booleans are not numbers here, and the stored type is
// looked at before any conversion, which would wrap or truncate silently.
bool number_is(const json& v, int value) {
    switch (v.type()) {
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() == static_cast<std::uint64_t>(value);
        case json::value_t::number_integer: return v.get<std::int64_t>() == value;
        case json::value_t::number_float: return v.get<double>() == value;
        default: return false;
    }
}

// A flag member: missing means 0; otherwise the number 0 or 1.
std::optional<int> flag(const json& note, const char* name) {
    auto it = note.find(name);
    if (it == note.end()) return 0;
    if (number_is(*it, 0)) return 0;
    if (number_is(*it, 1)) return 1;
    return std::nullopt;
}

QString qtext(const std::string& utf8) { return QString::fromStdString(utf8); }

BackupNote check_note(const json& note) {
    if (!note.is_object()) throw InvalidValue("Invalid note content in backup");
    auto html = note.find("html");
    if (html == note.end() || !html->is_string()) throw InvalidValue("Invalid note content in backup");

    auto color = note.find("color");
    if (color == note.end() || !color->is_string() || !is_color(qtext(color->get_ref<const std::string&>())))
        throw InvalidValue("Invalid note colour in backup");

    auto opened = flag(note, "opened");
    auto pinned = flag(note, "pinned");
    if (!opened || !pinned) throw InvalidValue("Invalid note state in backup");

    std::optional<QString> geometry;
    auto g = note.find("geometry");
    if (g != note.end() && !g->is_null()) {
        if (!g->is_string()) throw InvalidValue("Invalid note geometry in backup");
        geometry = qtext(g->get_ref<const std::string&>());
    }

    return {qtext(html->get_ref<const std::string&>()), qtext(color->get_ref<const std::string&>()),
            std::move(geometry), *opened, *pinned};
}

}  // namespace

QByteArray backup_text(const std::vector<NoteRow>& rows) {
    ordered_json notes = ordered_json::array();
    for (const NoteRow& r : rows) {
        ordered_json n = ordered_json::object();
        n["id"] = r.id.toStdString();
        n["html"] = r.html.toStdString();
        n["color"] = r.color.toStdString();
        n["geometry"] = r.geometry ? ordered_json(r.geometry->toStdString()) : ordered_json(nullptr);
        n["opened"] = r.opened;
        n["pinned"] = r.pinned;
        n["modified"] = r.modified.toStdString();
        notes.push_back(std::move(n));
    }
    ordered_json doc = ordered_json::object();
    doc["format"] = "quillbox";
    doc["version"] = 1;
    doc["notes"] = std::move(notes);
    // QString always converts to well-formed UTF-8; replace only guards the writer.
    const std::string text = doc.dump(2, ' ', true, ordered_json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::vector<BackupNote> read_backup(std::string_view bytes) {
    if (auto at = utf8::invalid_at(bytes); at != std::string_view::npos)
        throw InvalidValue("The backup file is not UTF-8 text: invalid byte sequence at byte " +
                           std::to_string(at + 1));
    // The reader would skip a byte-order mark silently; a backup file never has one.
    if (bytes.substr(0, BOM.size()) == BOM)
        not_json("parse error at line 1, column 1: unexpected byte-order mark");

    json doc;
    try {
        doc = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        not_json(description(e));
    }

    const json* list = &doc;
    if (doc.is_object()) {
        auto format = doc.find("format");
        auto version = doc.find("version");
        if (format == doc.end() || *format != "quillbox" || version == doc.end() || !number_is(*version, 1))
            throw InvalidValue("Unsupported backup format");
        auto notes = doc.find("notes");
        list = notes == doc.end() ? nullptr : &*notes;
    }
    if (!list || !list->is_array()) throw InvalidValue("The backup must contain a list of notes");

    std::vector<BackupNote> out;
    out.reserve(list->size());
    for (const json& note : *list) out.push_back(check_note(note));
    return out;
}

void Store::backup(const QString& file) {
    const QByteArray text = backup_text(rows());

    // The save file writes beside the target and replaces it only at the commit, so a failure
    // leaves the former file (or no file) in place.
    QSaveFile out(file);
    const bool replaces = QFileInfo::exists(file);
    if (!out.open(QIODevice::WriteOnly)) throw OsError(out.errorString().toStdString());
    // The temporary file holds every note: this user's alone before a byte is written, and so
    // is a new backup. One that is replaced keeps the rights its owner gave it. A file system
    // without rights (a memory stick's) refuses, and has nothing to keep from anyone.
    if (!replaces) out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (out.write(text) != text.size()) {
        // Cancelling replaces the error text with its own; keep the real one.
        const std::string why = out.errorString().toStdString();
        out.cancelWriting();
        throw OsError(why);
    }
    if (!out.commit()) throw OsError(out.errorString().toStdString());
}

QSet<QString> Store::restore(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) throw OsError(in.errorString().toStdString());
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) throw OsError(in.errorString().toStdString());

    // Everything is checked before anything is inserted.
    const std::vector<BackupNote> notes =
        read_backup(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));

    QSet<QString> ids;
    sql::Transaction tx(db_);
    auto st = db_.prepare("INSERT INTO notes (id, html, color, geometry, opened, pinned) VALUES (?, ?, ?, ?, ?, ?)");
    for (const BackupNote& n : notes) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        st.reset();
        st.bind(1, id.toStdString()).bind(2, n.html.toStdString()).bind(3, n.color.toStdString());
        if (n.geometry)
            st.bind(4, n.geometry->toStdString());
        else
            st.bind(4, sql::null);
        st.bind(5, n.opened).bind(6, n.pinned);
        st.execute();
        ids.insert(id);
    }
    tx.commit();
    return ids;
}

}  // namespace qb
