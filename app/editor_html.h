#pragma once
// The plain text of a note's html, read straight from the html when it is exactly what the note
// window's editor writes (QTextDocument::toHtml of this Qt), without building a document: a
// document's setHtml spends most of its time parsing style sheets and allocating nodes, which
// the first start pays once for every note whose text is not kept yet.
//
// What it reads, and nothing more:
//   - the head Qt writes, character for character, and a body whose style holds font properties;
//   - paragraphs (<p>) and lists (<ul>, <ol>) of items (<li>, checked and unchecked ones too), a
//     paragraph between two items of a list, one list nested at the end of an item; empty
//     paragraphs and items as Qt marks them (-qt-paragraph-type:empty with a lone <br />);
//   - inside a paragraph or an item: text, <span style="…"> (not nested), <br />, and the
//     references &lt; &gt; &amp; &quot; &#N; &#xH; (at most 8 characters between '&' and ';',
//     as Qt reads them).
// Attributes are the ones Qt writes for these elements, in its order; a style holds only the
// properties Qt writes for that element, with plain values (words, numbers, #colours, rgba(…),
// single-quoted names).
//
// Limits: lists nest at most MAX_LIST_DEPTH deep; control characters other than a tab (raw or
// as references) are refused, and so are line and paragraph separators, Qt's frame marks
// (U+FDD0…U+FDEF), U+FFFC, U+FFFE, U+FFFF and unpaired surrogates; attribute values holding
// '&' (a font name with a quote in it) are refused. Anything it does not read (another head,
// other tags, attributes, properties or references, unbalanced tags, text outside a block) gives
// std::nullopt: the caller then reads the html through Qt. It never throws and allocates only
// the result; time is linear in the html's length.

#include <QString>
#include <QStringView>

#include <optional>

namespace qb {

inline constexpr int MAX_LIST_DEPTH = 32;

// What QTextDocument::setHtml(html) followed by toPlainText() gives, or nothing when the html is
// not one the editor writes.
std::optional<QString> editor_plain_text(QStringView html);

}  // namespace qb
