#pragma once

// The watermark core's boundary: flat functions over an opaque handle, one
// handle per embedding layer. The engine's layer embedder builds the payload
// with the builder steps (watermark/PayloadBuilders.hpp), creates the
// handle, applies the settings, and then, on its embedding thread, hands
// every block of interleaved float audio to the handle for analysis and
// synthesis. Results are 0 on success and -1 on failure unless stated.
//
// A handle whose configuration failed is kept (so that it can be deleted)
// but marked unusable: aspm_emb_is_usable tells, and its block operations
// return -1.
//
// The handle takes no lock: every call on one handle must come from one
// thread at a time.

#include <cstdint>
#include <memory>

#include "watermark/PayloadBuilders.hpp"
#include "watermark/SignalParams.hpp"

struct aspm_emb_handle;

// Creates a handle, stores it through `handle` before any configuration step
// and configures it (schedulers, detector, reference patterns). Takes over
// the descriptor. A failing configuration step leaves a handle that
// aspm_emb_is_usable reports unusable; only a failure to allocate the handle
// itself throws (std::bad_alloc), and then nothing is stored.
void aspm_emb_create(std::unique_ptr<AudioWM::PayloadDescriptor> descriptor, std::uint64_t key, std::int32_t channels,
                     const AudioWM::SignalParams& params, bool detectorDebug, aspm_emb_handle** handle,
                     float sampleRate, std::int32_t cyclicStep, std::int32_t cyclicArg1, std::int32_t cyclicArg2);
// Destroys the handle; null is accepted. Returns 0.
std::int32_t aspm_emb_delete(aspm_emb_handle* handle);
// 1 when the handle was configured completely, 0 when its configuration
// failed or it is null.
std::int32_t aspm_emb_is_usable(const aspm_emb_handle* handle);

// Debug text: null switches it off, "stdout" and "stderr" select those
// streams, any other text is a file opened for writing (truncated); a file
// that cannot be opened only loses the text. Returns 0.
std::int32_t aspm_emb_set_debug_output(aspm_emb_handle* handle, const char* path);
// Peak gating of every channel: frames whose first half reaches the
// threshold are not marked (1.0 switches gating off). Returns 0.
std::int32_t aspm_emb_set_peak_detection(aspm_emb_handle* handle, float threshold);
// Marking on or off; while off, blocks still pass with the usual latency.
std::int32_t aspm_emb_start_marking(aspm_emb_handle* handle);
std::int32_t aspm_emb_stop_marking(aspm_emb_handle* handle);

// Interleaved samples of one block: channel count x 512.
std::int32_t aspm_emb_get_block_size(const aspm_emb_handle* handle);
// 1 when a new packet starts with the next block (also latched), else 0.
std::int32_t aspm_emb_is_payload_due(aspm_emb_handle* handle);
// The two block calls take exactly one block: a sample count other than
// aspm_emb_get_block_size is refused with -1 before any sample is read or
// anything changes (only the output count is set to 0).
//
// Looks for a watermark already present in the block. `status` on entry:
// non-zero asks for resynchronisation; on return: 0 nothing to do, 1 make
// the pending payload change now, 2 resynchronise to the watermark found
// (position and offset written), 3 the same and a payload was due.
std::int32_t aspm_emb_analyse_block(aspm_emb_handle* handle, std::int32_t sampleCount, const float* input,
                                    std::int32_t* outputCount, float* output, std::int32_t* status,
                                    std::int32_t* position, std::int32_t* offset);
// Marks the block; writes the interleaved output and its sample count (0
// while the pipeline fills).
std::int32_t aspm_emb_synthesise_block(aspm_emb_handle* handle, std::int32_t sampleCount, const float* input,
                                       std::int32_t* outputCount, float* output);
// Loads a payload (one byte per bit, 0 or 1) and restarts or resynchronises
// the packet position (also with the previous payload when this one is
// refused). A part takes exactly its size in bits: an empty load of a part
// that has bits, and a second-part load of bits on a payload without a
// second part, are refused. -1 for a null handle or a refused payload.
std::int32_t aspm_emb_set_payload_and_resync(aspm_emb_handle* handle, std::int32_t count, const std::uint8_t* bits,
                                             bool firstPart, bool resync);
// Restarts the detector and every channel's queues, hold and symbol clock:
// the stream continues as on a new handle with the same payload object.
std::int32_t aspm_emb_reset(aspm_emb_handle* handle);

std::int32_t aspm_emb_get_payload_size(const aspm_emb_handle* handle);
std::int32_t aspm_emb_get_payload_size2(const aspm_emb_handle* handle);
std::int32_t aspm_emb_get_coded_length(const aspm_emb_handle* handle, std::int32_t count);
std::int32_t aspm_emb_get_coded_length2(const aspm_emb_handle* handle, std::int32_t count);
// Symbols per first-part packet as last recorded; 0 for a null handle.
std::int32_t aspm_emb_get_packet_symbols(const aspm_emb_handle* handle);
// (L - 512) x the payload's packet length.
std::int64_t aspm_emb_get_packet_span(const aspm_emb_handle* handle);
// Writes the detector's current watermark layer (0 without a detector).
std::int32_t aspm_emb_get_cyclic_position(const aspm_emb_handle* handle, std::int32_t* position);
// "<version>.<revision> - Build: <date> <time>", built once; never freed.
const char* aspm_emb_get_version();

namespace AudioWM {
class DetectorHolder;
// The handle's detector holder, for callers that need presence or the
// detection state (tests, diagnostics); null for a null handle.
DetectorHolder* aspm_emb_detector(aspm_emb_handle* handle);
}  // namespace AudioWM
