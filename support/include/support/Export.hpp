#pragma once

// Symbols are hidden by default; only what a library names as its interface is
// marked with LUMO_EXPORT.
//
// The mark works only in objects compiled into a shared library itself (see
// embedder_api/exports/library_entry.cpp). The shared libraries are linked
// with --exclude-libs,ALL, which keeps every symbol of the static subsystem
// libraries local whatever its visibility, so marking a class or function
// of those libraries exports nothing.
#define LUMO_EXPORT __attribute__((visibility("default")))
