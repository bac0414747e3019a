// The process-wide configuration record for programs that link the online
// layer statically (tests, tools). Each embedder library defines its own
// g_config in its export object, which the linker finds first, so this
// archive member never enters a library.

#include "online/Config.hpp"

namespace QuorvelMedia {

Config g_config;

}  // namespace QuorvelMedia
