#include "Replication.h"

namespace zanthe::replication {} // namespace zanthe::replication
