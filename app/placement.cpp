#include "placement.h"

#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace qb {

QRect fit_on_screens(const QRect& frame, const QList<QRect>& screens) {
    if (screens.isEmpty()) return frame;
    QRegion covered;
    for (const QRect& s : screens) covered += s;
    if ((QRegion(frame) - covered).isEmpty()) return frame;

    QRect target = screens.first();
    qint64 best = 0;
    for (const QRect& s : screens) {
        const QRect common = s.intersected(frame);
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > best) {
            best = area;
            target = s;
        }
    }
    QRect fitted(frame.topLeft(), frame.size().boundedTo(target.size()));
    fitted.moveLeft(std::clamp(fitted.left(), target.left(), target.right() - fitted.width() + 1));
    fitted.moveTop(std::clamp(fitted.top(), target.top(), target.bottom() - fitted.height() + 1));
    return fitted;
}

void keep_on_screens(QWidget* window) {
    QList<QRect> areas;
    if (QScreen* primary = QGuiApplication::primaryScreen()) areas.append(primary->availableGeometry());
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen()) areas.append(screen->availableGeometry());
    // Until the window system has framed the window its frame is unknown (it is then the
    // window's own geometry, at the frame's place): room is kept for a usual title bar and
    // borders, so that the frame it gets is on the screen too.
    const QRect known = window->frameGeometry();
    const QRect frame =
        known == window->geometry() ? QRect(known.topLeft(), known.size().grownBy(UNKNOWN_FRAME)) : known;
    const QRect fitted = fit_on_screens(frame, areas);
    if (fitted == frame) return;
    // move() places the frame; resize() sizes the inside.
    if (fitted.size() != frame.size()) window->resize(window->size() - (frame.size() - fitted.size()));
    if (fitted.topLeft() != frame.topLeft()) window->move(fitted.topLeft());
}

}  // namespace qb
