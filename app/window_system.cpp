/*
 * Picks the Qt platform plugin from the environment before the application exists, and on Wayland
 * shows a notice once, recorded as a setting in the store. chosen_platform decides through an
 * injected lookup, so it can be run on any environment; choose_platform gives it the process's own
 * and writes the answer back. Database errors on reading or writing the notice's setting only make
 * it show again at a later start.
 */
#include "window_system.h"

#include <QtGlobal>

#include "dialogs.h"
#include "store.h"

namespace qb {

std::optional<QByteArray> chosen_platform(const Environment& env) {
    // A variable that is set but empty counts as unset, for both variables.
    const auto set = [&](const char* name) {
        const std::optional<QByteArray> value = env(name);
        return value && !value->isEmpty();
    };
    if (set("QT_QPA_PLATFORM")) return std::nullopt;  // the user's choice stands
    if (!set("DISPLAY")) return std::nullopt;
    return QByteArray("xcb;wayland");
}

void choose_platform() {
    const auto platform = chosen_platform([](const char* name) -> std::optional<QByteArray> {
        // qgetenv alone cannot tell an unset variable from an empty one.
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qgetenv(name);
    });
    if (platform) qputenv("QT_QPA_PLATFORM", *platform);
}

QString wayland_notice() {
    return QStringLiteral(
        "Quillbox runs as a Wayland program here. On Wayland the desktop decides where windows open "
        "and which stay above others, so notes do not reopen where you left them and Pin cannot keep "
        "a note above other windows. Both work when an X server is available, as Xwayland provides.");
}

bool tell_once_about_wayland(Store& store, QWidget* parent, const QString& platform) {
    if (!platform.startsWith(QLatin1String("wayland"))) return false;
    try {
        if (store.setting(QLatin1String(WAYLAND_NOTICE_KEY)) == QStringLiteral("1")) return false;
    } catch (const DatabaseError&) {
        // Told once more rather than never.
    }
    dialogs().message(parent, Dialogs::Icon::Information, QStringLiteral("Quillbox"), wayland_notice());
    try {
        store.set_settings({{QLatin1String(WAYLAND_NOTICE_KEY), QStringLiteral("1")}});
    } catch (const DatabaseError&) {
        // It comes back at the next start; nothing else depends on it.
    }
    return true;
}

}  // namespace qb
