#pragma once

// What the test module reaches inside each stage build: a session of the
// build, made and destroyed on demand, and the availability queries.

#include "plugin/stage/StageBuilds.hpp"

namespace quorvel {

#define LUMO_DECLARE_STAGE_PROBES(ns)                                                               \
    namespace ns {                                                                                  \
    /* 0 file offline, 1 live offline, 2 file online, 3 live online: the create operation's code */ \
    int ProbeCreate(int mode);                                                                      \
    /* Destroy() of the session, which is freed when that answers 0 */                              \
    int ProbeDestroy();                                                                             \
    /* Bits 1 file, 2 file online, 4 live, 8 live online */                                         \
    int ProbeAvailability();                                                                        \
    }  // namespace ns
LUMO_STAGE_BUILD_NAMESPACES(LUMO_DECLARE_STAGE_PROBES)
#undef LUMO_DECLARE_STAGE_PROBES

}  // namespace quorvel
