#pragma once
// Notes' html as the note window's editor writes it, for the benchmarks of start-up and of
// deriving notes' texts.
#include <QRandomGenerator>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <iterator>

namespace qb::bench {

inline const char* const EDITOR_WORDS[] = {
    "milk", "garden", "letter", "Straße", "meeting", "Tuesday", "pay",    "rent",  "call", "mother", "book", "train",
    "ticket", "idea", "draft",  "review", "bread",   "notes",   "window", "yellow", "quiet", "river", "plan", "zinc"};

// About 1.4 KB of html as the note window writes it: paragraphs with bold and italic words and
// a short bullet list.
inline QString make_html(QRandomGenerator& random) {
    QTextDocument doc;
    QTextCursor cursor(&doc);
    QTextCharFormat plain, bold, italic;
    bold.setFontWeight(QFont::Bold);
    italic.setFontItalic(true);
    auto words = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int pick = random.bounded(static_cast<int>(std::size(EDITOR_WORDS)));
            const int style = random.bounded(8);
            cursor.insertText(QString::fromUtf8(EDITOR_WORDS[pick]), style == 0 ? bold : style == 1 ? italic : plain);
            cursor.insertText(QStringLiteral(" "), plain);
        }
    };
    words(12);
    cursor.insertBlock();
    words(10);
    cursor.insertBlock();
    cursor.createList(QTextListFormat::ListDisc);
    words(3);
    cursor.insertBlock();
    words(3);
    return doc.toHtml();
}

}  // namespace qb::bench
