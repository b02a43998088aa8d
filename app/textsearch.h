#pragma once
// Text helpers for listing and searching notes.

#include <QString>

namespace qb {

// Full Unicode case folding (one character may fold to several: "ß" to "ss"), so that
// searches match whatever case either side was written in.
QString fold_case(const QString& text);

// The first `count` code points of text; a surrogate pair is never split.
QString first_code_points(const QString& text, qsizetype count);

// A note's html as the plain text Qt's rich-text document reads from it.
QString plain_text(const QString& html);

}  // namespace qb
