/*
 * Text helpers for search and listing: ICU case folding into a buffer sized for the worst case, a
 * cut after a count of code points, and note html turned into plain text.
 */
#include "textsearch.h"


#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "editor_html.h"
#include "no_fetch_document.h"

namespace qb {

QString fold_case(const QString& text) {
    if (text.isEmpty()) return text;
    static_assert(sizeof(UChar) == sizeof(QChar));
    // One UTF-16 unit folds to at most three.
    QString out(text.size() * 3, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(text.constData()),
                                   static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    // On an ICU error the result of Qt's own folding is returned instead.
    if (U_FAILURE(status)) return text.toCaseFolded();
    // length is the folded size; the uninitialized rest of the buffer is dropped.
    out.truncate(length);
    return out;
}

QString first_code_points(const QString& text, qsizetype count) {
    qsizetype i = 0;
    for (qsizetype n = 0; n < count && i < text.size(); ++n) {
        // A valid pair counts as one code point and a lone surrogate as one; "a", a surrogate
        // pair, "b" with count 2 gives the first three units.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            i += 2;
        else
            i += 1;
    }
    return text.left(i);
}

QString plain_text(const QString& html) {
    if (html.isEmpty()) return QString();
    // The editor's own html is read directly; a document is built only for html from elsewhere.
    if (std::optional<QString> text = editor_plain_text(html)) return *std::move(text);
    NoFetchDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

}  // namespace qb
