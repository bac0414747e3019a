#pragma once

// The byte-level contract between the plug-in and its host: the descriptor
// the host reads, the record the host passes to the compatibility check, the
// host's service table, the two array records of the metadata and auxiliary
// output entries, and the C function types that cross the boundary in either
// direction. The plug-in and our own host both include this header, so the
// static_asserts below hold both sides to one layout.
//
// Everything is little-endian x86-64: pointers are 8 bytes, fields sit at
// their natural alignment.

#include <cstddef>
#include <cstdint>

namespace quorvel {

extern "C" {

// ---------------------------------------------------------------------------
// Function types.

// The host's log function: a level of the plug-in's scale (1 FATAL to 10
// DEBUG) and a NUL-terminated text valid during the call.
typedef void (*HostLogCallback)(int level, const char* text);

// The host preset manager's eight callbacks, in the order SetPresetManager
// receives them. Every int result means success or presence when it is 0;
// `user` is the pointer the host gave with the callbacks.
typedef const char* (*PresetReadCallback)(const char* path, void* user);
typedef void (*PresetReleaseTextCallback)(const char* text, void* user);
typedef int (*PresetWriteCallback)(const char* path, const char* text, void* user);
typedef int (*PresetExistsCallback)(const char* path, void* user);
typedef char** (*PresetListCallback)(void* user);
typedef void (*PresetReleaseListCallback)(char** names, void* user);
typedef int (*PresetRemoveCallback)(const char* path, void* user);
typedef int (*PresetRenameCallback)(const char* from, const char* to, void* user);

// The callbacks the plug-in hands to the host's services (the trampolines).
// `user` is the plug-in's adapter object.
typedef void (*HostTimerCallback)(void* user);
typedef void (*HostManualEventCallback)(void* user);
typedef void (*HostFileWatchCallback)(void* user, int event, const char* path);
typedef void (*HostFileReadCallback)(void* user, int status, const char* data, size_t length, const char* error);
// One HTTP request to a path the handler was registered for: the request's
// token for the respond entry, its method and path (with the query), its
// headers as names and values in turn up to a null, and its body. The same
// callback serves both registration forms; it answers through the respond
// entry before it returns (a request left unanswered gets 500).
typedef void (*HostHttpCallback)(void* user, void* request, const char* method, const char* path,
                                 const char* const* headers, const char* body, size_t body_length);
// A connection the TCP server accepted: its socket descriptor, which the
// callback's side owns from then on, and the peer as "address:port".
typedef void (*HostServerAcceptCallback)(void* user, int socket, const char* peer);
// The TCP server could not listen or accept: an errno value and its text.
typedef void (*HostServerErrorCallback)(void* user, int error, const char* text);
// The event socket's news: 1 a message arrived (its bytes), 0 the socket was
// closed, a negative errno value for a failure (its text).
typedef void (*HostEventSocketCallback)(void* user, int event, const char* data, size_t length);

// Entries of the host service table. `context` is the host context pointer
// that the plug-in received with StartUpdate; handles are the host's.
typedef void* (*HostCreateTimerEntry)(void* context, uint8_t flag, HostTimerCallback callback, void* user);
typedef void (*HostDestroyTimerEntry)(void* timer);
typedef void (*HostStartTimerEntry)(void* timer, int interval_ms);
typedef int (*HostTimerQueryEntry)(void* timer);
// 0x68: stops a started timer. No callback of it starts after the entry has
// returned, until the start entry starts it again; its own callback may stop
// it. A null timer is ignored.
typedef void (*HostStopTimerEntry)(void* timer);
typedef void* (*HostCreateManualEventEntry)(void* context, HostManualEventCallback callback, void* user);
typedef void (*HostDestroyManualEventEntry)(void* event);
typedef void (*HostSignalManualEventEntry)(void* event);
typedef int (*HostManualEventQueryEntry)(void* event);
typedef void* (*HostCreateHandleEntry)(void* context);
typedef void (*HostDestroyHandleEntry)(void* handle);
typedef int (*HostHandleQueryEntry)(void* handle, int value);
typedef void* (*HostCreateFileWatchEntry)(void* context, const char* path, HostFileWatchCallback callback, void* user);
typedef void (*HostDestroyFileWatchEntry)(void* watch);
typedef void* (*HostCreateFileWatch2Entry)(void* context, const char* path, uint8_t recursive,
                                           HostFileWatchCallback callback, void* user);
typedef void (*HostStartFileReadEntry)(void* reader, const char* path, HostFileReadCallback callback, void* user);
typedef void (*HostEventSocketSendEntry)(void* socket, const char* data, size_t length);
// 0x168: 1 makes the reader refuse anything but a regular file (a FIFO
// would hold the host's thread for good).
typedef void (*HostFileReaderOptionEntry)(void* reader, uint8_t value);
// 0xe0: reads not answered yet are answered now, with status 0 and the
// error "cancelled".
typedef void (*HostFileReaderCancelEntry)(void* reader);
// 0x108, 0x138, 0x150: the port the server, the event socket or the
// endpoint listens on, 0 while it does not.
typedef void (*HostHandlePortEntry)(void* handle, int* port);
// 0xa0: answers a request inside the HTTP callback.
typedef void (*HostHttpRespondEntry)(void* endpoint, void* request, int status, const char* content_type,
                                     const char* body, size_t length);
// 0xa8: one path per call. 0x160: the whole set, ended by a null.
typedef void (*HostRegisterHttpEntry)(void* endpoint, const char* path, HostHttpCallback callback, void* user);
typedef void (*HostRegisterHttp2Entry)(void* endpoint, const char* const* paths, HostHttpCallback callback, void* user);
// 0x140: listens on the address and port (0: any free one).
typedef void (*HostHttpListenEntry)(void* endpoint, const char* address, int port);
// 0x100, and 0x148 with the length of the queue of pending connections.
typedef void (*HostStartServerEntry)(void* server, const char* address, int port, HostServerAcceptCallback accept,
                                     HostServerErrorCallback error, void* user);
typedef void (*HostStartServer2Entry)(void* server, const char* address, int port, int backlog,
                                      HostServerAcceptCallback accept, HostServerErrorCallback error, void* user);
// 0x128: a datagram socket on the loopback address when the kind is 1, on
// the port given (-1: any free one).
typedef void (*HostOpenEventSocketEntry)(void* socket, int port, int kind, HostEventSocketCallback callback,
                                         void* user);
// Entries whose argument lists the plug-in does not fix; never called.
typedef void (*HostOpaqueEntry)();

}  // extern "C"

// ---------------------------------------------------------------------------
// The handles the entry points pass. The host only holds pointers to them;
// the plug-in defines the classes.

class Parameters;      // made by NewParameters
class PluginInstance;  // made by CreateInstance and CreateInstance3
struct CCloudClient;   // made by NewClient

struct HostInfo;
struct HostServiceTable;
struct MetadataItem;
struct AuxOutputInfo;

// ---------------------------------------------------------------------------
// The descriptor that PRAXON_Plugin_Init returns.

inline constexpr std::size_t kPluginEntryCount = 47;

// The descriptor's entry table, one typed pointer per position. Every entry
// is a plain function with C linkage; a bool result crosses as an int, 1 or 0.
struct PluginEntryTable {
    int (*StaticInit)();                                                               // 0
    void (*StaticExit)();                                                              // 1
    int (*CheckCompatibility)(const HostInfo* info);                                   // 2
    void (*SetLoggerCallback)(HostLogCallback callback);                               // 3
    void (*SetLogLevel)(int level);                                                    // 4
    Parameters* (*NewParameters)();                                                    // 5
    void (*DeleteParameters)(Parameters* parameters);                                  // 6
    void (*SetParameter)(Parameters* parameters, const char* key, const char* value);  // 7
    char* (*GetParameter)(Parameters* parameters, const char* key);                    // 8
    void (*FreeParameterString)(char* text);                                           // 9: frees GetParameter's texts
    PluginInstance* (*CreateInstance)(const HostServiceTable* services, const char* reserved1, const char* name,
                                      const char* reserved2, const char* reserved3, const char* storage_path,
                                      Parameters* parameters);                          // 10: 64 frames a chunk
    int (*TerminateInstance)(PluginInstance* instance);                                 // 11
    void (*DeleteInstance)(PluginInstance* instance);                                   // 12
    void (*SetMetadata)(PluginInstance* instance, const char* key, const char* value);  // 13
    char** (*GetMetadataInfos)(PluginInstance* instance);                               // 14
    void (*FreeMetadataInfos)(PluginInstance* instance, char** infos);                  // 15
    void (*StartUpdate)(PluginInstance* instance, void* host_context);                  // 16
    void (*StopUpdate)(PluginInstance* instance);                                       // 17
    int (*Entry18)();                                                                   // 18
    void (*ProcessAudio)(PluginInstance* instance, const float* input, float* output);  // 19
    int (*GetEstimatedDelay)(PluginInstance* instance);                                 // 20: frames
    CCloudClient* (*NewClient)(PluginInstance* instance);                               // 21
    void (*DeleteClient)(CCloudClient* client);                                         // 22
    char* (*ProcessJson)(CCloudClient* client, const char* request, int* changed);      // 23
    void (*FreeJsonString)(char* text);          // 24: frees ProcessJson's answers
    int (*LoadState)(PluginInstance* instance);  // 25
    int (*SaveState)(PluginInstance* instance);  // 26
    const char* (*GetVarsXML)();                 // 27
    int (*Reserved28)();                         // 28
    PluginInstance* (*CreateInstance3)(const HostServiceTable* services, const char* reserved1, const char* name,
                                       const char* reserved2, const char* reserved3, const char* storage_path,
                                       Parameters* parameters, unsigned frames_per_chunk);  // 29
    const uint32_t* (*GetSupportedChunkFrames)();                                           // 30: ends with 0
    int (*GetProcessChunkFrames)(PluginInstance* instance);                                 // 31
    void (*SetPresetManager)(Parameters* parameters, const char* name, PresetReadCallback read,
                             PresetReleaseTextCallback release_text, PresetWriteCallback write,
                             PresetExistsCallback exists, PresetListCallback list,
                             PresetReleaseListCallback release_list, PresetRemoveCallback remove,
                             PresetRenameCallback rename, int read_only, void* user);  // 32
    void (*SetMetadataMulti)(PluginInstance* instance, const MetadataItem* items);     // 33
    int (*IsOperating)(PluginInstance* instance);                                      // 34
    void (*TerminateUpdate)(PluginInstance* instance);                                 // 35
    // The host's tracing objects; the plug-in ignores them.
    void (*SetTracingProvider)(PluginInstance* instance, void* tracing);                      // 36
    void (*SetTracingActivityProcess)(PluginInstance* instance, void* tracing);               // 37
    void (*SetTracingActivityUpdate)(PluginInstance* instance, void* tracing);                // 38
    AuxOutputInfo** (*GetAuxOutputInfos)(PluginInstance* instance);                           // 39
    void (*FreeAuxOutputInfos)(PluginInstance* instance, AuxOutputInfo** infos);              // 40
    int (*ActivateAuxiliaryAudioID)(PluginInstance* instance, const char* id, int activate);  // 41
    int (*IsActivatedAuxiliaryAudioID)(PluginInstance* instance, const char* id);             // 42
    int (*GetEstimatedDelayAuxiliaryAudioID)(PluginInstance* instance, const char* id);       // 43: frames
    const char* (*GetVarsXMLInst)(PluginInstance* instance);                                  // 44
    int (*Reserved45)();                                                                      // 45
    int (*ForcePluginState)(PluginInstance* instance, int state);                             // 46
};

static_assert(sizeof(PluginEntryTable) == kPluginEntryCount * sizeof(void*));
static_assert(offsetof(PluginEntryTable, FreeParameterString) == 9 * sizeof(void*));
static_assert(offsetof(PluginEntryTable, Entry18) == 18 * sizeof(void*));
static_assert(offsetof(PluginEntryTable, FreeJsonString) == 24 * sizeof(void*));
static_assert(offsetof(PluginEntryTable, CreateInstance3) == 29 * sizeof(void*));
static_assert(offsetof(PluginEntryTable, Reserved45) == 45 * sizeof(void*));
static_assert(offsetof(PluginEntryTable, ForcePluginState) == 46 * sizeof(void*));

struct PluginDescriptor {
    uint32_t size;              // 0: 432
    uint8_t byte4;              // 4: 9, read only by the host
    uint8_t insert_position;    // 5
    uint16_t flags;             // 6
    const char* name;           // 8
    uint32_t version;           // 16: major << 24 | minor << 16 | patch << 8
    uint32_t reserved20;        // 20
    const char* version_text;   // 24
    uint32_t frames_per_chunk;  // 32
    uint32_t channels;          // 36
    uint32_t audio_inputs;      // 40
    uint32_t audio_outputs;     // 44
    uint32_t sample_rate;       // 48
    uint32_t reserved52;        // 52
    PluginEntryTable entries;   // 56
};

static_assert(sizeof(PluginDescriptor) == 432);
static_assert(offsetof(PluginDescriptor, byte4) == 4);
static_assert(offsetof(PluginDescriptor, insert_position) == 5);
static_assert(offsetof(PluginDescriptor, flags) == 6);
static_assert(offsetof(PluginDescriptor, name) == 8);
static_assert(offsetof(PluginDescriptor, version) == 16);
static_assert(offsetof(PluginDescriptor, version_text) == 24);
static_assert(offsetof(PluginDescriptor, frames_per_chunk) == 32);
static_assert(offsetof(PluginDescriptor, channels) == 36);
static_assert(offsetof(PluginDescriptor, audio_inputs) == 40);
static_assert(offsetof(PluginDescriptor, audio_outputs) == 44);
static_assert(offsetof(PluginDescriptor, sample_rate) == 48);
static_assert(offsetof(PluginDescriptor, entries) == 56);

// The exports beside the descriptor: each getter reads its field from the
// descriptor; the data object points to the build's identification text.
inline constexpr char kPluginInitExport[] = "PRAXON_Plugin_Init";
inline constexpr char kVersionIdentifierExport[] = "plugquorvel_VERSION_IDENTIFIER";
extern "C" {
typedef const PluginDescriptor* (*PluginInitExport)();
typedef const char* (*PluginTextExport)();  // GetName, GetVersion
typedef uint32_t (*PluginNumberExport)();   // the other six getters
}

// ---------------------------------------------------------------------------
// The record the host passes to CheckCompatibility. The host owns it; only
// these three fields are read, the rest is the host's.

struct HostInfo {
    uint8_t reserved0[4];
    uint8_t revision;     // 4: the field at 344 counts only above 4
    uint8_t host_family;  // 5
    uint8_t reserved6[338];
    int32_t vars_compatibility;  // 344
};

static_assert(offsetof(HostInfo, revision) == 4);
static_assert(offsetof(HostInfo, host_family) == 5);
static_assert(offsetof(HostInfo, vars_compatibility) == 344);

// ---------------------------------------------------------------------------
// The host service table. Made and owned by the host; the plug-in reads the
// revision and the entries below and nothing else. A null entry is a service
// the host does not offer.

struct HostServiceTable {
    uint8_t reserved0[4];
    uint8_t revision;  // 4
    uint8_t reserved5[0x48 - 5];
    HostCreateTimerEntry create_timer;                 // 0x48
    HostDestroyTimerEntry destroy_timer;               // 0x50
    HostStartTimerEntry start_timer;                   // 0x58
    HostTimerQueryEntry timer_query;                   // 0x60
    HostStopTimerEntry stop_timer;                     // 0x68
    HostCreateManualEventEntry create_manual_event;    // 0x70
    HostDestroyManualEventEntry destroy_manual_event;  // 0x78
    HostSignalManualEventEntry signal_manual_event;    // 0x80
    HostManualEventQueryEntry manual_event_query;      // 0x88
    HostCreateHandleEntry create_http_endpoint;        // 0x90
    HostDestroyHandleEntry destroy_http_endpoint;      // 0x98
    HostHttpRespondEntry http_respond;                 // 0xa0
    HostRegisterHttpEntry register_http_handler;       // 0xa8
    HostCreateFileWatchEntry create_file_watch;        // 0xb0
    HostDestroyFileWatchEntry destroy_file_watch;      // 0xb8
    HostCreateFileWatch2Entry create_file_watch2;      // 0xc0
    HostCreateHandleEntry create_file_reader;          // 0xc8
    HostDestroyHandleEntry destroy_file_reader;        // 0xd0
    HostStartFileReadEntry start_file_read;            // 0xd8
    HostFileReaderCancelEntry cancel_file_reads;       // 0xe0
    HostCreateHandleEntry create_tcp_server;           // 0xe8
    HostDestroyHandleEntry destroy_tcp_server;         // 0xf0
    HostHandleQueryEntry tcp_server_query;             // 0xf8: value 0, listening
    HostStartServerEntry start_tcp_server;             // 0x100
    HostHandlePortEntry tcp_server_port;               // 0x108
    HostCreateHandleEntry create_event_socket;         // 0x110
    HostDestroyHandleEntry destroy_event_socket;       // 0x118
    HostHandleQueryEntry event_socket_query;           // 0x120: value 0, open
    HostOpenEventSocketEntry open_event_socket;        // 0x128
    HostEventSocketSendEntry event_socket_send;        // 0x130: to the last sender
    HostHandlePortEntry event_socket_port;             // 0x138
    HostHttpListenEntry http_listen;                   // 0x140
    HostStartServer2Entry start_tcp_server2;           // 0x148
    HostHandlePortEntry http_port;                     // 0x150
    HostOpaqueEntry reserved158;                       // 0x158
    HostRegisterHttp2Entry register_http_handler2;     // 0x160, revision above 5
    HostFileReaderOptionEntry file_reader_option;      // 0x168, revision above 6
};

static_assert(offsetof(HostServiceTable, revision) == 4);
static_assert(offsetof(HostServiceTable, create_timer) == 0x48);
static_assert(offsetof(HostServiceTable, destroy_timer) == 0x50);
static_assert(offsetof(HostServiceTable, start_timer) == 0x58);
static_assert(offsetof(HostServiceTable, timer_query) == 0x60);
static_assert(offsetof(HostServiceTable, stop_timer) == 0x68);
static_assert(offsetof(HostServiceTable, create_manual_event) == 0x70);
static_assert(offsetof(HostServiceTable, destroy_manual_event) == 0x78);
static_assert(offsetof(HostServiceTable, signal_manual_event) == 0x80);
static_assert(offsetof(HostServiceTable, manual_event_query) == 0x88);
static_assert(offsetof(HostServiceTable, create_http_endpoint) == 0x90);
static_assert(offsetof(HostServiceTable, create_file_watch) == 0xb0);
static_assert(offsetof(HostServiceTable, destroy_file_watch) == 0xb8);
static_assert(offsetof(HostServiceTable, create_file_watch2) == 0xc0);
static_assert(offsetof(HostServiceTable, create_file_reader) == 0xc8);
static_assert(offsetof(HostServiceTable, destroy_file_reader) == 0xd0);
static_assert(offsetof(HostServiceTable, start_file_read) == 0xd8);
static_assert(offsetof(HostServiceTable, http_respond) == 0xa0);
static_assert(offsetof(HostServiceTable, register_http_handler) == 0xa8);
static_assert(offsetof(HostServiceTable, cancel_file_reads) == 0xe0);
static_assert(offsetof(HostServiceTable, create_tcp_server) == 0xe8);
static_assert(offsetof(HostServiceTable, tcp_server_query) == 0xf8);
static_assert(offsetof(HostServiceTable, start_tcp_server) == 0x100);
static_assert(offsetof(HostServiceTable, tcp_server_port) == 0x108);
static_assert(offsetof(HostServiceTable, create_event_socket) == 0x110);
static_assert(offsetof(HostServiceTable, open_event_socket) == 0x128);
static_assert(offsetof(HostServiceTable, event_socket_send) == 0x130);
static_assert(offsetof(HostServiceTable, event_socket_port) == 0x138);
static_assert(offsetof(HostServiceTable, http_listen) == 0x140);
static_assert(offsetof(HostServiceTable, start_tcp_server2) == 0x148);
static_assert(offsetof(HostServiceTable, http_port) == 0x150);
static_assert(offsetof(HostServiceTable, register_http_handler2) == 0x160);
static_assert(offsetof(HostServiceTable, file_reader_option) == 0x168);
static_assert(sizeof(HostServiceTable) == 0x170);

// ---------------------------------------------------------------------------
// Array records of the metadata and auxiliary-output entries.

// One element of SetMetadataMulti's array; the array ends at a null key.
struct MetadataItem {
    const char* key;    // 0
    const char* value;  // 8
};

static_assert(sizeof(MetadataItem) == 16);
static_assert(offsetof(MetadataItem, key) == 0);
static_assert(offsetof(MetadataItem, value) == 8);

// One record of GetAuxOutputInfos' result.
struct AuxOutputInfo {
    char* id;         // 0
    char* name;       // 8
    uint64_t first;   // 16, copied unchanged from the output
    uint64_t second;  // 24, copied unchanged from the output
};

static_assert(sizeof(AuxOutputInfo) == 32);
static_assert(offsetof(AuxOutputInfo, id) == 0);
static_assert(offsetof(AuxOutputInfo, name) == 8);
static_assert(offsetof(AuxOutputInfo, first) == 16);
static_assert(offsetof(AuxOutputInfo, second) == 24);

}  // namespace quorvel
