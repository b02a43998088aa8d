// The sign-in entry on Windows: a value under the current user's Run key.
#include <windows.h>

#include "autostart_system.h"
#include "hosting.h"
#include "win_text.h"

namespace fs = std::filesystem;

namespace qb::hosting::detail {

using win::widen;

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key opened to set values, closed when this goes; opened, not created: the key
// belongs to the system.
class RunKey {
public:
    RunKey() {
        LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key_);
        if (rc != ERROR_SUCCESS) throw OsError::from_system(rc, "Cannot open the Run key of the registry");
    }
    ~RunKey() { ::RegCloseKey(key_); }
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

fs::path home_folder(const EnvLookup& env) {
    if (auto home = env("USERPROFILE"); home && !home->empty())
        return fs::path(std::u8string(home->begin(), home->end()));
    return fs::path();
}

void write_sign_in_entry(const std::vector<std::string>& command) {
    RunKey key;
    const std::wstring name = widen(std::string(AUTOSTART_NAME));
    const std::wstring value = widen(windows_command_line(command));
    LSTATUS rc = ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw OsError::from_system(rc, "Cannot set the sign-in entry in the registry");
}

void remove_sign_in_entry() {
    RunKey key;
    const std::wstring name = widen(std::string(AUTOSTART_NAME));
    LSTATUS rc = ::RegDeleteValueW(key.get(), name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        throw OsError::from_system(rc, "Cannot remove the sign-in entry from the registry");
}

}  // namespace qb::hosting::detail
