// Module of the host plug-in. The plug-in opens the embedder libraries at run
// time and links against neither of them.
