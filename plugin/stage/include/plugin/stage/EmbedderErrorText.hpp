#pragma once

namespace quorvel {

// The stage's text for an embedder result code, for its log lines; "Unknown"
// for a code the table does not hold. The text is constant.
const char* EmbedderErrorText(int code);

}  // namespace quorvel
