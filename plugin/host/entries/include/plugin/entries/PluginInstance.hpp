#pragma once

// The Instance handle of the host: what CreateInstance3 builds and
// DeleteInstance destroys. It keeps the host's service table for the update
// activity, its own copy of the host's options, the instance's log label and
// name, the update activity's host services and log-drain timer, the
// processing instance and a copy of its auxiliary-output list.
//
// The members are destroyed in reverse order: the auxiliary-output copy, then
// the processing instance (its stages, then its control base) before the log
// timer, the timer before the host services whose label its handler reads.

#include <memory>
#include <string>
#include <vector>

#include "plugin/control/AuxOutputs.hpp"
#include "plugin/entries/ProcessingInstance.hpp"
#include "plugin/host/HostServices.hpp"
#include "plugin/host/Parameters.hpp"
#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

class PluginInstance {
public:
    // The options are copied (values under the host object's mutex, its
    // provider shared); the processing instance takes its own copy and the
    // label through the calling thread's log context, which the caller has
    // set to `label`, and is given the name. The control base builds its
    // auxiliary outputs for chunks of up to 256 frames at 48000 Hz, and the
    // instance keeps a copy of that list.
    PluginInstance(const HostServiceTable* services_table, std::string label, std::string name, bool file_mode,
                   const Parameters& options, uint32_t frames);

    const HostServiceTable* const services_table;
    const Parameters options;
    const std::string label;
    const std::string name;
    // From StartUpdate until TerminateUpdate or deletion.
    std::shared_ptr<HostServices> host_services;
    // Drains the realtime log queue; from StartUpdate until StopUpdate.
    std::unique_ptr<HostTimer> log_timer;
    ProcessingInstance processing;
    bool terminated = false;
    // The control base's auxiliary outputs as built at creation (their
    // sample buffers shared); none in this system.
    std::vector<AuxOutput> aux_outputs;

    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;
};

}  // namespace quorvel
