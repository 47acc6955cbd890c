// permission.h — permission bits, the configured passwords and the default mask.
// Set up once on the main thread at start-up; read by the dispatcher afterwards.
#pragma once

namespace qlx {

inline constexpr unsigned PERMISSION_NONE = 0x0;
inline constexpr unsigned PERMISSION_READ = 0x1;
inline constexpr unsigned PERMISSION_ADD = 0x2;
inline constexpr unsigned PERMISSION_CONTROL = 0x4;
inline constexpr unsigned PERMISSION_ADMIN = 0x8;
inline constexpr unsigned PERMISSION_ALL =
        PERMISSION_READ | PERMISSION_ADD | PERMISSION_CONTROL | PERMISSION_ADMIN;

// Reads "password" (password@list, repeatable) and "default_permissions"; a malformed
// setting is fatal.
void initPermissions();
void finishPermissions();

// 0 with the password's mask, or -1 when the password is not configured.
int getPermissionFromPassword(const char *password, unsigned *permission_r);

// The mask every new client starts with.
unsigned getDefaultPermissions();

} // namespace qlx
