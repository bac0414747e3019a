// Compiled once into each embedder library; holds what differs between the
// file-mode and the live-mode library.
