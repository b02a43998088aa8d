#pragma once
// What the sync benchmarks share: a scratch folder and a database of many notes of about 1 KB
// of the editor's html each.
#include <QUuid>

#include <string>

#include "store.h"
#include "support/folder.h"

namespace qb::bench {

// About 1 KB of the editor's html, different for every note.
inline std::string note_html(int i, const char* word = "lorem") {
    std::string html = "<p>Note " + std::to_string(i) + ": ";
    while (html.size() < 1016) html += std::string(word) + " ipsum dolor sit amet ";
    html.resize(1016);
    return html + "</p>";
}

// Adds count Yellow notes in one transaction, as if made on this computer.
inline void fill(qb::Store& store, int count, int opened = 0) {
    auto& db = store.database();
    qb::sql::Transaction tx(db);
    auto st = db.prepare("INSERT INTO notes (id, html, color, opened) VALUES (?, ?, 'Yellow', ?)");
    for (int i = 0; i < count; ++i) {
        st.bind(1, QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()).bind(2, note_html(i)).bind(3, opened);
        st.execute();
        st.reset();
    }
    tx.commit();
}

}  // namespace qb::bench
