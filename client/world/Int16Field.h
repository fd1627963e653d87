#pragma once

#include "codec/NumberText.h"

#include <QtGlobal>

namespace zanthe::world {

// Stores `value` rounded half-even into a 16-bit field; a value that does not fit leaves the
// field as it was.
inline void storeInt16(qint16& field, double value) {
    if (const std::optional<qint16> rounded = codec::toInt16(value))
        field = *rounded;
}

} // namespace zanthe::world
