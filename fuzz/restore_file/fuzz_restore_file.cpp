// Feeds arbitrary bytes to the reading and checking of a backup file. Whatever it accepts
// must hold only valid notes and survive being written and read again unchanged; whatever
// it refuses must be refused with an invalid-value error, and for the UTF-8 reason exactly
// when Qt's own strict decoder finds the bytes malformed.
#include "store_backup.h"

#include <QByteArray>
#include <QStringDecoder>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool malformed_utf8(std::string_view bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return decoder.hasError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool malformed = malformed_utf8(bytes);

    std::vector<qb::BackupNote> notes;
    try {
        notes = qb::read_backup(bytes);
    } catch (const qb::InvalidValue& e) {
        const std::string what = e.what();
        check(!what.empty());
        check(what.starts_with("The backup file is not UTF-8 text: ") == malformed);
        return 0;
    }
    check(!malformed);

    std::vector<qb::NoteRow> rows;
    for (const qb::BackupNote& n : notes) {
        check(qb::is_color(n.color));
        check(n.opened == 0 || n.opened == 1);
        check(n.pinned == 0 || n.pinned == 1);
        qb::NoteRow r;
        r.id = "00000000-0000-4000-8000-000000000000";
        r.html = n.html;
        r.color = n.color;
        r.geometry = n.geometry;
        r.opened = n.opened;
        r.pinned = n.pinned;
        r.modified = "2024-01-01 00:00:00";
        rows.push_back(r);
    }
    const QByteArray text = qb::backup_text(rows);
    for (char c : text) check(static_cast<unsigned char>(c) < 0x80);
    check(text.endsWith('}'));
    check(qb::read_backup(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))) == notes);
    return 0;
}
