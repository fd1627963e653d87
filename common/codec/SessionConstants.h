#pragma once

#include <QString>

namespace zanthe::codec {

// The application both programs present in the handshake; a server refuses any other.
inline const QString kApplicationGuid = QStringLiteral("{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}");
// The name the server gives the session it hosts.
inline const QString kSessionName = QStringLiteral("First DirectXPlay App (Messaging Program)");

} // namespace zanthe::codec
