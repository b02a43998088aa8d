#pragma once
// A rich-text document that never reads a file, a device or the network for what its html names.
// Qt's own document opens <link> style sheets and <img> sources from the disk, and its image
// handler falls back to reading the file itself when the document hands back nothing; a note's
// html comes from restore files and other computers, so a named pipe there would hang the
// program and /dev/zero would eat its memory.

#include <QTextDocument>

namespace qb {

class NoFetchDocument : public QTextDocument {
public:
    // Images embedded as data: URLs (pasted images) are shown up to these sizes; larger ones,
    // and every image named by a path or an address, show as a small empty frame.
    static constexpr qsizetype MAX_EMBEDDED_BYTES = 16 * 1024 * 1024;  // the data: URL's text
    static constexpr qint64 MAX_IMAGE_PIXELS = 4096 * 4096;             // one image
    static constexpr qint64 MAX_DOCUMENT_PIXELS = 2 * MAX_IMAGE_PIXELS;  // all images decoded here

    explicit NoFetchDocument(QObject* parent = nullptr);

    // What an image that is not shown is drawn as.
    static QImage placeholder();

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    qint64 decoded_pixels = 0;
};

}  // namespace qb
