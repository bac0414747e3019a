// What tells one build from another at run time.

#include <Eigen/Core>

#include "plugin/stage/StageBuilds.hpp"

#ifndef LUMO_STAGE_NS
#error "The stage build sources are compiled with LUMO_STAGE_NS naming their build's namespace"
#endif

namespace quorvel::LUMO_STAGE_NS {

const char* EigenInstructionSets() { return Eigen::SimdInstructionSetsInUse(); }

}  // namespace quorvel::LUMO_STAGE_NS
