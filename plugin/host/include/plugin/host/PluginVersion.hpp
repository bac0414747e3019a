#pragma once

namespace quorvel {

// The plug-in's version: what its version entry answers and what the state
// tree shows as status.version.
inline constexpr char kPluginVersion[] = "1.2.0";

}  // namespace quorvel
