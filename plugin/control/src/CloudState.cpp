/*
 * Links each watermark status code to its fixed strings in one table, which the lookup scans from
 * the top.
 */
#include "plugin/control/CloudState.hpp"

namespace quorvel {

// The bound is written out, so a new row needs the 14 raised as well.
const CloudWmStatusEntry kCloudWmStatusTable[14] = {
    {CloudWmStatus::Off, "Off", "Off"},
    {CloudWmStatus::NoDLL, "NoDLL", "Not available"},
    {CloudWmStatus::InvalidLogin, "InvalidLogin", "Invalid login or password"},
    {CloudWmStatus::CreateFail, "CreateFail", "Failed creating"},
    {CloudWmStatus::Configure, "Configure", "Failed configuring"},
    {CloudWmStatus::BadChannel, "BadChannel", "Bad channel"},
    {CloudWmStatus::Initialize, "Initialize", "Failed Initializing"},
    {CloudWmStatus::Ready, "Ready", "Starting"},
    {CloudWmStatus::Running, "Running", "Running"},
    {CloudWmStatus::WMError, "WMError", "Watermarking error"},
    {CloudWmStatus::SyncError, "SyncError", "Synchronization error"},
    {CloudWmStatus::NotUsed, "NotUsed", "Not used"},
    {CloudWmStatus::Underrun, "Underrun", "Underrun (audio not watermarked)"},
    {CloudWmStatus::InvalidOutput, "InvalidOutput", "Invalid Output"},
};

// Gives back the text of the first row with this code. A code without a row yields an empty
// string, not null, so callers can print the result unchecked.
const char* CloudWmStatusText(CloudWmStatus status) {
    for (const CloudWmStatusEntry& entry : kCloudWmStatusTable) {
        if (entry.code == status) return entry.text;
    }
    return "";
}

}  // namespace quorvel
