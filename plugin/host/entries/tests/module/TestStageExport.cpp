// The test module's window on its stage: our host's tests reach the stage's
// control through this export.

#include "TestStage.hpp"

extern "C" __attribute__((visibility("default"))) entries_test::TestStageControl* lumo_test_stage_control() {
    return &entries_test::Control();
}
