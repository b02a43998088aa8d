#include "no_fetch_document.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QUrl>

namespace qb {

namespace {

// The image of a data: URL, or a null image when it is not one or is too large to decode.
QImage embedded_image(const QUrl& name, qint64 pixels_left) {
    if (name.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) != 0 || !name.host().isEmpty())
        return {};
    const QString text = name.url(QUrl::FullyEncoded | QUrl::RemoveScheme);
    if (text.size() > NoFetchDocument::MAX_EMBEDDED_BYTES) return {};
    const QByteArray url = QByteArray::fromPercentEncoding(text.toLatin1());
    const qsizetype comma = url.indexOf(',');
    if (comma < 0) return {};
    const QByteArray header = url.left(comma).trimmed();
    QByteArray payload = url.mid(comma + 1);
    if (header.toLower().endsWith(";base64")) payload = QByteArray::fromBase64(payload);

    QBuffer buffer(&payload);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size comes from the image's header; nothing is decoded before it is known and allowed.
    const QSize size = reader.size();
    const qint64 pixels = qint64(size.width()) * size.height();
    if (!size.isValid() || size.isEmpty() || pixels > NoFetchDocument::MAX_IMAGE_PIXELS || pixels > pixels_left)
        return {};
    reader.setAllocationLimit(int(NoFetchDocument::MAX_IMAGE_PIXELS * 4 / (1024 * 1024)));
    QImage image = reader.read();
    if (qint64(image.width()) * image.height() > pixels) return {};
    return image;
}

// The GUI thread's image handler draws pixmaps, other threads' images: hand over what each
// uses, so that a shown image is not converted again at every paint.
QVariant as_resource(const QImage& image) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app && QThread::currentThread() == app->thread()) return QPixmap::fromImage(image);
    return image;
}

}  // namespace

NoFetchDocument::NoFetchDocument(QObject* parent) : QTextDocument(parent) {
    // A resource provider set for every document of the program would be asked before
    // loadResource; this document asks none.
    setResourceProvider([](const QUrl&) { return QVariant(); });
}

QImage NoFetchDocument::placeholder() {
    static const QImage frame = [] {
        QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setPen(QColor(0, 0, 0, 0x40));
        painter.drawRect(0, 0, 15, 15);
        return image;
    }();
    return frame;
}

QVariant NoFetchDocument::loadResource(int type, const QUrl& name) {
    // Style sheets and everything else: nothing. The html parser then goes without.
    if (type != QTextDocument::ImageResource) return {};
    // An image must never come back empty: Qt's image handler would then open the name as a file.
    QImage image = embedded_image(name, MAX_DOCUMENT_PIXELS - decoded_pixels);
    if (image.isNull())
        image = placeholder();
    else
        decoded_pixels += qint64(image.width()) * image.height();
    const QVariant resource = as_resource(image);
    // Kept, so that layout and painting ask once per image.
    addResource(type, name, resource);
    return resource;
}

}  // namespace qb
