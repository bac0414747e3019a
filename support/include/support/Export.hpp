#pragma once

// Symbols are hidden by default; only what a library names as its interface is
// marked with LUMO_EXPORT.
#define LUMO_EXPORT __attribute__((visibility("default")))
