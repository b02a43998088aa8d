#pragma once
// The window system the program runs on. A Wayland client can neither place its windows nor
// keep them above others, so notes would not reopen where they were and Pin would do nothing:
// the program runs on X wherever an X server is there (as Xwayland is on a Wayland desktop),
// and where none is it runs natively and says once what the user loses.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace qb {

class Store;

// An environment variable's value, nothing when it is not set.
using Environment = std::function<std::optional<QByteArray>(const char* name)>;

// The value for QT_QPA_PLATFORM, decided before the application object exists: the X11 plugin,
// with Wayland as the fallback should the X server not answer, when DISPLAY names an X server
// and the user chose no platform (QT_QPA_PLATFORM unset or empty); nothing (Qt's own choice)
// otherwise.
std::optional<QByteArray> chosen_platform(const Environment& env);

// chosen_platform of this process's environment, put into that environment.
void choose_platform();

// The settings key that records that the Wayland notice was shown.
inline constexpr const char* WAYLAND_NOTICE_KEY = "wayland_notice";

// On a Wayland platform (platform names Qt's plugin in use), the first time only: an
// information box parented to parent that says note positions and Pin need an X server, and
// the setting that keeps it from coming back. Returns whether it was shown. A setting that
// cannot be read or written is no error: the notice then shows again at the next start.
bool tell_once_about_wayland(Store& store, QWidget* parent, const QString& platform);

// The notice's text.
QString wayland_notice();

}  // namespace qb
